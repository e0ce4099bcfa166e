// Site and word restrictions: the allowed and disallowed sites and the disallowed words, the
// allowed-sites check (checks.h) and the site and word block that opens the restriction
// check. The disallowed lists are held in memory: start-up loads them, and the restrictions
// settings page replaces them when it is applied. The allowed list is read at each request.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

struct HttpSession;

inline constexpr std::size_t MAX_LIST_KEYS = 32000;  // keys read of any list
inline constexpr std::size_t LIST_VALUE = 1024;      // values up to 1,023 characters
inline constexpr std::size_t ALLOWED_VALUE = 4000;   // the allowed list's, up to 3,999
inline constexpr std::size_t WORD_BLOCK_SPAN = 1023; // characters of a URL the words see
inline constexpr const char* REFUSED_DEFAULT = "Access to this site is not allowed";

// At the first start: the words of a text file (first token of each line) written as
// "word%d" from 0 into "disallowed-words"; the section is not emptied first. 1 when the file
// was read.
int import_word_list(const char* path);
// The first token (delimited by space, TAB, CR or LF) of every line of the file that has one;
// lines are read up to 1,023 characters, as the import and the settings page's Import read them.
std::vector<std::string> read_word_file(const char* path);

// Fills both in-memory lists from the settings file.
void load_disallowed_lists();
// Replaces them with a settings page's lists (what it has just written to the file).
void replace_disallowed_lists(std::vector<std::string> sites, std::vector<std::string> words);
// The lists as held, for the settings page to show.
const std::vector<std::string>& disallowed_sites();
const std::vector<std::string>& disallowed_words();

// The first stage of restriction_check: 1 refused (answered and closed), 0 go on.
int site_and_word_block(HttpSession* session, const char* url);

// The host or URL a check looks at. A tunnel to port 443 is what a GET of https://host/ is,
// and is checked as such, by the host alone: a site listed without a port ("www.school.test")
// is the same site over https.
std::string_view checked_text(const HttpSession* session, const char* text);

}  // namespace qp

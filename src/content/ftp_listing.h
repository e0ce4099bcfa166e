// The folder listing page: the raw text an FTP server sent for LIST, turned into an HTML page
// with one table row per entry and a link on each name. build_listing_page (content/local_web.h)
// writes it into a page file for the session; the pieces below build it into a text, for the
// gateway and the tests alike.
#pragma once
#include <string>
#include <string_view>

namespace qp {

// A listing line longer than this is cut there (the rest of it up to its line end is dropped).
inline constexpr std::size_t LISTING_LINE_MAX = 32767;
// Where the page's last line links to.
inline constexpr const char* LISTING_SITE = "https://quellport.example/";

// `path` is the FTP path as the request gave it, escapes kept, ending with "/".
// The status line, header, title, heading and (unless the path is "/") the parent link. A page
// whose names are all UTF-8 says so, so that a browser does not read them as Latin-1; other
// bytes are left to the browser's guess.
void listing_page_start(std::string& page, std::string_view path, bool utf8);
// Whether the bytes are UTF-8 (ASCII is).
bool is_utf8(std::string_view text);
// One line of the listing, without its line end: a table row for an entry (nothing for "."
// and ".."), or the line as text when it has fewer than four fields. A Unix-style line's name
// is everything after its eighth field (up to " -> " for a link), a DOS-style line's
// everything after its third; other lines are linked by their last field. Names are escaped
// as text and percent-encoded in links.
void listing_page_line(std::string& page, std::string_view line, std::string_view path);
// The closing line.
void listing_page_end(std::string& page);

}  // namespace qp

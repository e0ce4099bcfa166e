// Site and word restrictions, in the order of their operations: the lists, the allowed-sites
// check, the site and word block, the word-list import.
#include "access/restrictions.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "access/checks.h"
#include "access/refusal.h"
#include "access/site_list.h"
#include "access/site_pattern.h"
#include "access/word_list.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "http/request_parser.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace qp {
namespace {

constexpr int MODE_ALLOWED_ONLY = 1;
constexpr int MODE_ALL_EXCEPT = 2;
constexpr std::size_t WORD_LINE = 1023;        // characters of a word-file line
constexpr std::size_t WORD_FILE_LIMIT = 64 << 20;  // a bigger file is not a word list

struct DisallowedLists {
  std::vector<std::string> sites;
  std::vector<std::string> words;
  SiteList site_index;
  WordList word_index;
};

DisallowedLists& lists() {
  static DisallowedLists l;
  return l;
}

// The allowed list, read again only when the settings file changed.
const SiteList& allowed_sites() {
  static SiteList list;
  static std::uint64_t version = 0;
  std::uint64_t now = settings_version();
  if (now != version || now == 0) {
    list.assign(read_list("allowed-sites", "site%d", ALLOWED_VALUE, MAX_LIST_KEYS));
    version = now;
  }
  return list;
}

void refuse(HttpSession* session, const char* message_key) {
  std::string text = read_text("Messages", message_key, REFUSED_DEFAULT, LIST_VALUE);
  send_refusal(session, access_violation_page(text.c_str()));
}

// The URL as the disallowed sites see it: cut at its first "/HTTP" (else "/ HTTP"), without a
// final "/" unless that is all there is.
std::string_view site_text(std::string_view url) {
  std::size_t cut = url.find("/HTTP");
  if (cut == std::string_view::npos) cut = url.find("/ HTTP");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  if (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool is_delimiter(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string_view checked_text(const HttpSession* session, const char* text) {
  std::string_view t = text ? text : "";
  constexpr std::string_view HTTPS_PORT = ":443";
  if (t.size() > HTTPS_PORT.size() && t.substr(t.size() - HTTPS_PORT.size()) == HTTPS_PORT &&
      session_request_method(session) == METHOD_CONNECT)
    t.remove_suffix(HTTPS_PORT.size());
  return t;
}

int allowed_sites_check(HttpSession* session, const char* host) {
  if (read_int("web-access", "blocking", 0) != MODE_ALLOWED_ONLY) return 0;
  if (allowed_sites().any_match_upper(upper_ascii(checked_text(session, host)))) return 0;
  char text[1100];
  std::snprintf(text, sizeof text, " Blocking request (%s)", host ? host : "");
  trace_line(text);
  status_list_line(text, CAT_ERROR);
  refuse(session, "1");
  return 1;
}

int site_and_word_block(HttpSession* session, const char* url_text) {
  if (read_int("web-access", "blocking", 0) != MODE_ALL_EXCEPT) return 0;
  std::string_view url = checked_text(session, url_text);
  const DisallowedLists& l = lists();
  const char* refused = nullptr;
  if (read_int("web-access", "siteblock", 0) == 1) {
    url = site_text(url);
    if (l.site_index.any_match_upper(upper_ascii(url))) refused = "2";
  }
  if (!refused && read_int("web-access", "wordblock", 0) == 1 &&
      l.word_index.any_counts_upper(upper_ascii(url.substr(0, WORD_BLOCK_SPAN))))
    refused = "3";
  if (!refused) return 0;
  status_list_line(" Restricted site request has been refused", CAT_ERROR);
  refuse(session, refused);
  return 1;
}

void load_disallowed_lists() {
  replace_disallowed_lists(read_list("disallowed-sites", "site%d", LIST_VALUE, MAX_LIST_KEYS),
                           read_list("disallowed-words", "word%d", LIST_VALUE, MAX_LIST_KEYS));
}

void replace_disallowed_lists(std::vector<std::string> sites, std::vector<std::string> words) {
  DisallowedLists& l = lists();
  for (std::string& w : words)
    if (w.size() > MAX_WORD) w.resize(MAX_WORD);
  l.sites = std::move(sites);
  l.words = std::move(words);
  l.site_index.assign(l.sites);
  l.word_index.assign(l.words);
}

const std::vector<std::string>& disallowed_sites() { return lists().sites; }

const std::vector<std::string>& disallowed_words() { return lists().words; }

std::vector<std::string> read_word_file(const char* path) {
  std::vector<std::string> words;
  if (!path) return words;
  File file(path, FileMode::read);
  if (!file.is_open()) return words;
  std::string text;
  char block[65536];
  for (long n; (n = file.read(block, sizeof block)) > 0 && text.size() < WORD_FILE_LIMIT;)
    text.append(block, static_cast<std::size_t>(n));
  // A line longer than WORD_LINE goes on as the next line, as a line reader of that size reads it.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - at > WORD_LINE) end = at + WORD_LINE;
    std::size_t start = at;
    while (start < end && is_delimiter(text[start])) ++start;
    std::size_t stop = start;
    while (stop < end && !is_delimiter(text[stop])) ++stop;
    if (stop > start) words.push_back(text.substr(start, stop - start));
    at = end;
  }
  return words;
}

int import_word_list(const char* path) {
  if (!path || !file_exists(path)) return 0;
  std::vector<std::string> words = read_word_file(path);
  if (words.empty()) return 1;
  // The keys of the section as they stand, the imported words over "word0", "word1", ...: one
  // write of the section instead of one rewrite of the settings file per word.
  const char* file = settings_file_path().c_str();
  std::vector<std::pair<std::string, std::string>> keys;
  for (const std::string& key : profile_section_keys("disallowed-words", file))
    keys.emplace_back(key, read_text("disallowed-words", key.c_str(), "", LIST_VALUE));
  std::unordered_map<std::string, std::size_t> position;  // key names compare without case
  for (std::size_t i = 0; i < keys.size(); ++i) position.emplace(upper_ascii(keys[i].first), i);
  char key[32];
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::snprintf(key, sizeof key, "word%zu", i);
    auto it = position.find(upper_ascii(key));
    if (it != position.end()) {
      keys[it->second].second = words[i];
    } else {
      keys.emplace_back(key, words[i]);
    }
  }
  if (!profile_replace_section("disallowed-words", keys, file)) trace_line("Word list not written");
  return 1;
}

}  // namespace qp

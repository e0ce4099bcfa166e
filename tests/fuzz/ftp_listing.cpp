// The folder listing page from whatever a server lists: the first block (cut at 0xFF) is the
// folder's path, the rest the listing. Nothing of it may become markup: every "<" of the page
// opens one of the page's own tags, and every link holds only percent-encoded text.
#include <string>
#include <string_view>

#include "content/ftp_listing.h"
#include "fuzz_support.h"

using namespace qp;

namespace {

// Looks at one character at a time, so "%" passes without a check of the digits after it, and an
// empty text passes too. A quote, a space, "<", "&", ":" or a byte above 0x7F fails.
bool link_text(std::string_view href) {
  for (char c : href) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~' || c == '/' || c == '%';
    if (!ok) return false;
  }
  return true;
}

void check_tags(const std::string& page, std::size_t from) {
  static const std::string_view plain[] = {"HTML", "/HTML", "HEAD", "/HEAD", "TITLE", "/TITLE", "BODY", "/BODY",
                                           "H1", "/H1", "HR", "TABLE border=\"0\"", "/TABLE", "TR", "/TR", "TD",
                                           "/TD", "I", "/I", "/A"};
  for (std::size_t at = page.find('<', from); at != std::string::npos; at = page.find('<', at + 1)) {
    std::size_t end = page.find('>', at);
    if (end == std::string::npos) fuzz::finding("a tag without its end");
    std::string_view tag(page.data() + at + 1, end - at - 1);
    bool known = false;
    for (std::string_view p : plain) known = known || tag == p;
    // The opening part is 8 characters and the closing quote makes 9. Without the size test a tag
    // of just those 8 would pass, its one quote serving as both ends. For the link "/pub/a%20b"
    // the tag has 19 characters, and substr(8, 10) is the path. The page's own link holds a ":",
    // which link_text refuses, so it is compared whole.
    if (!known && tag.starts_with("A HREF=\"") && tag.ends_with("\"") && tag.size() >= 9)
      known = link_text(tag.substr(8, tag.size() - 9)) || tag == "A HREF=\"https://quellport.example/\"";
    if (!known) fuzz::finding("markup from the listing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = fuzz::blocks(data, size);
  std::string path = "/pub/";
  std::size_t first = 0;
  // A path needs another block after it: "/a/", 0xFF, "x" lists "x" in "/a/", while "/a/" alone is
  // a listing line in "/pub/".
  if (!parts.empty() && !parts[0].empty() && parts[0].front() == '/' && parts[0].back() == '/' && parts.size() > 1) {
    path = parts[0];
    first = 1;
  }
  std::string listing;
  for (std::size_t i = first; i < parts.size(); ++i) listing += parts[i];
  std::string page;
  listing_page_start(page, path, is_utf8(listing));
  std::size_t header = page.find("\r\n\r\n");
  if (page.rfind("HTTP/1.0 200 OK\r\n", 0) != 0 || header == std::string::npos) fuzz::finding("no status line");
  std::size_t start = 0;
  // With <= an empty listing still gives one empty line, and "a\n" gives "a" and then an empty
  // line.
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string_view line(listing.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > LISTING_LINE_MAX) line = line.substr(0, LISTING_LINE_MAX);
    listing_page_line(page, line, path);
    start = end + 1;
  }
  listing_page_end(page);
  check_tags(page, header + 4);
  return 0;
}

// Reading the path of a local web server request, in the order of its steps.
#include "content/web_root_path.h"

namespace qp {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The URL's path as written: after the host's first "/", up to the first blank or line end.
std::string_view raw_path(std::string_view text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {};
  text.remove_prefix(space + 1);
  std::size_t line_end = text.find_first_of(" \t\r\n");
  text = text.substr(0, line_end);
  std::size_t slashes = text.find("//");
  if (slashes != std::string_view::npos) text.remove_prefix(slashes + 2);
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {};  // "http://host" asks for the root
  text.remove_prefix(slash + 1);
  // The query names no file: "style.css?v=2" is style.css.
  return text.substr(0, text.find('?'));
}

bool has_parent_part(std::string_view path) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> web_root_request_path(std::string_view request_text, std::string_view default_page) {
  std::string_view path = raw_path(request_text);
  if (path.empty()) path = default_page;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '%') {
      decoded += path[i++];
      continue;
    }
    if (path.size() - i < 3) break;
    char c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
    if (c == '\0') return std::nullopt;  // a zero byte would cut the name short
    decoded += c;
    i += 3;
  }
  if (has_parent_part(decoded)) return std::nullopt;
  return decoded;
}

}  // namespace qp

// The file a local web server request names, in the order of the steps: the path and its
// escapes, the folder's default page, the fallbacks, the comparison with the root.
#include "content/web_root.h"

#include "platform/files.h"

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

bool exists(const std::string& path) { return path_info(path.c_str()).exists; }

// The name with its last part cut at its first "." and `extension` appended.
std::string with_extension(const std::string& name, const char* extension) {
  std::size_t slash = name.rfind('/');
  std::size_t part = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = name.find('.', part);
  return name.substr(0, dot == std::string::npos ? name.size() : dot) + extension;
}

// The file's real path when it lies inside the web root (links followed on both sides); ""
// when it does not.
std::string inside_web_root(const std::string& root, const std::string& name) {
  std::string real_root = canonical_path(root.c_str());
  std::string real = canonical_path(name.c_str());
  if (real_root.empty() || real.empty()) return "";
  if (real_root == "/") return real;
  bool inside = real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
                real[real_root.size()] == '/';
  return inside ? real : "";
}

}  // namespace

std::optional<std::string> web_root_request_path(std::string_view request_text, std::string_view default_page) {
  std::string_view path = raw_path(request_text);
  if (path.empty()) path = default_page;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '\0') return std::nullopt;  // the file functions would see a shorter name
    if (path[i] != '%') {
      decoded += path[i++];
      continue;
    }
    if (path.size() - i < 3) break;
    char c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
    if (c == '\0') return std::nullopt;
    decoded += c;
    i += 3;
  }
  if (has_parent_part(decoded)) return std::nullopt;
  return decoded;
}

std::string find_local_page(const std::string& root, std::string_view request_text, const std::string& default_page) {
  if (root.empty()) return "";
  std::optional<std::string> path = web_root_request_path(request_text, default_page);
  if (!path) return "";
  std::string name = root.back() == '/' ? root + *path : root + "/" + *path;
  if (folder_exists(name.c_str())) name += "/" + (default_page.empty() ? std::string(DEFAULT_PAGE) : default_page);
  if (!exists(name)) name = with_extension(name, ".htm");
  if (!exists(name)) name = with_extension(name, ".html");
  return exists(name) ? inside_web_root(root, name) : "";
}

}  // namespace qp

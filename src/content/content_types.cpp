// The table of extensions and their Content-Types.
#include "content/content_types.h"

#include <cstring>
#include <string_view>

namespace qp {
namespace {

// Gives a file name's Content-Type by the extension of its last part. Both public functions cut
// the extension out with extension_of and compare it through equal_lower, so they agree on what
// counts as one. The lookup walks the table from the top and falls back to a generic binary type.
// No state is kept between calls, and the strings returned are literals that nobody frees.
struct Type {
  const char* extension;  // lower case, with its dot
  const char* type;
};

constexpr Type TYPES[] = {
    {".htm", "text/html"},
    {".html", "text/html"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".mjs", "application/javascript"},
    {".json", "application/json"},
    {".txt", "text/plain"},
    {".text", "text/plain"},
    {".log", "text/plain"},
    {".csv", "text/csv"},
    {".xml", "application/xml"},
    {".xhtml", "application/xhtml+xml"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".swf", "application/x-shockwave-flash"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

// Folds A to Z in `text` but leaves `lower` as it stands, so a table entry written ".GIF" would
// never match.
bool equal_lower(std::string_view text, const char* lower) {
  if (text.size() != std::strlen(lower)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The extension of the name's last part ("" when it has none).
std::string_view extension_of(const char* name) {
  std::string_view text = name ? name : "";
  std::size_t slash = text.rfind('/');
  // Folders go first, or the dot in "v1.2/readme" would pass for the start of an extension.
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::size_t dot = text.rfind('.');
  // The last dot counts: "a.tar.gz" gives ".gz", and "a." gives ".", which matches no entry.
  return dot == std::string_view::npos ? std::string_view() : text.substr(dot);
}

}  // namespace

bool is_html_name(const char* name) {
  std::string_view extension = extension_of(name);
  return equal_lower(extension, ".htm") || equal_lower(extension, ".html");
}

const char* content_type_for(const char* name) {
  std::string_view extension = extension_of(name);
  for (const Type& t : TYPES)
    if (equal_lower(extension, t.extension)) return t.type;
  return "application/octet-stream";
}

}  // namespace qp

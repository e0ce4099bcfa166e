// Reading an ftp:// URL and the escapes of names.
#include "content/ftp_url.h"

namespace qp {
namespace {

// Splits a request's first line into login, host, port and path, and converts names between raw
// bytes, percent escapes and HTML text. The URL reader first cuts the authority from the path,
// then takes the login off its front and the port off its end, leaving the host. User and password
// come out decoded while the path keeps its escapes, so a caller needing the raw path must decode
// it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = 0, low = 0;
    // An escape counts only with both digits present, so "%4" at the end or "%zz" is copied as it
    // stands; "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (text[i] == '%' && i + 2 < text.size() && (high = hex_digit(text[i + 1])) >= 0 &&
        (low = hex_digit(text[i + 2])) >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_encode_path(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that a byte of 128 or more shifts to an index of 8 to 15, not a negative one.
    unsigned char c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The explicit length 3 keeps the zero byte in the set; a plain literal would end before it.
bool has_command_breaks(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool read_ftp_url(std::string_view request_text, FtpUrl* url) {
  *url = FtpUrl{};
  std::string_view line = request_text.substr(0, request_text.find_first_of("\r\n"));
  std::size_t slashes = line.find("//");
  if (slashes == std::string_view::npos) return false;
  std::string_view rest = line.substr(slashes + 2);
  std::size_t end = rest.find_first_of("/ ");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    url->path = std::string(path.substr(0, path.find(' ')));
  } else {
    url->path = "/";
  }

  // The last "@" ends the login, so a password may hold one unescaped.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view login = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t colon = login.find(':');
    url->has_user = true;
    url->user = percent_decode(login.substr(0, colon));
    if (colon != std::string_view::npos) url->password = percent_decode(login.substr(colon + 1));
  }
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (!digits.empty()) {
      long port = 0;
      for (char c : digits) {
        // Testing before multiplying bounds the value at 655359, so a long digit string cannot
        // overflow.
        if (c < '0' || c > '9' || port > 65535) return false;
        port = port * 10 + (c - '0');
      }
      if (port < 1 || port > 65535) return false;
      url->port = static_cast<int>(port);
    }
  }
  if (authority.empty()) return false;
  url->host = std::string(authority);
  // The path is tested decoded because "%0D%0A" becomes a line end only then.
  return !has_command_breaks(url->user) && !has_command_breaks(url->password) &&
         !has_command_breaks(percent_decode(url->path));
}

}  // namespace qp

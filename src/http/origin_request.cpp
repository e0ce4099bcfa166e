// The origin-form rewrite of a request head, line by line; every line goes out ending in CR LF,
// whichever end the browser gave it.
#include "http/origin_request.h"

#include <vector>

namespace qp {
namespace {

// The hop to this proxy: its credentials and the connection's own options (RFC 9110 7.6.1),
// and the Host, which is sent anew from the URL.
constexpr std::string_view HOP_HEADERS[] = {"host",    "connection", "proxy-connection", "keep-alive",
                                            "proxy-authorization", "te", "upgrade"};
// Never dropped because Connection names them: the body's framing must reach the server.
constexpr std::string_view FRAMING_HEADERS[] = {"content-length", "transfer-encoding"};

std::string lowered(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// Each line of the head without its line end (CR LF or a bare LF).
template <class Visit>
void for_each_line(std::string_view head, Visit visit) {
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::size_t n = lf == std::string_view::npos ? head.size() : lf + 1;
    std::string_view line = head.substr(0, lf == std::string_view::npos ? head.size() : lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    head.remove_prefix(n);
  }
}

std::string_view header_name(std::string_view line) {
  std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, colon));
}

bool is_continuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The path of an absolute-form target: from the first "/" after the host, with "/" put in
// front of a query that follows the host directly.
std::string_view path_of(std::string_view target, std::string& scratch) {
  std::size_t scheme = target.find("://");
  std::string_view rest = scheme == std::string_view::npos ? target : target.substr(scheme + 3);
  rest = rest.substr(0, rest.find('#'));
  std::size_t start = rest.find_first_of("/?");
  if (start == std::string_view::npos) return "/";
  if (rest[start] == '/') return rest.substr(start);
  scratch = "/";
  scratch.append(rest.substr(start));
  return scratch;
}

}  // namespace

std::string origin_request(std::string_view head, std::string_view authority) {
  std::string out;
  out.reserve(head.size() + authority.size() + 8);
  std::vector<std::string> named;  // the options the Connection headers name
  bool first = true;
  for_each_line(head, [&](std::string_view line) {
    if (first || is_continuation(line) || lowered(header_name(line)) != "connection") {
      first = false;
      return;
    }
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view option = trimmed(value.substr(0, comma));
      if (!option.empty()) named.push_back(lowered(option));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });

  // A browser that will close after this reply says so to the server too: otherwise the server
  // keeps the connection, says keep-alive, and the browser's connection is kept against its wish.
  bool close = false;
  for (const std::string& option : named) close = close || option == "close";

  bool request_line = true;
  bool dropping = false;
  for_each_line(head, [&](std::string_view line) {
    if (request_line) {
      request_line = false;
      std::size_t method_end = line.find(' ');
      std::size_t version_start = line.rfind(' ');
      std::string scratch;
      out.append(line.substr(0, method_end + 1));
      out.append(path_of(line.substr(method_end + 1, version_start - method_end - 1), scratch));
      out.append(line.substr(version_start));
      out.append("\r\nHost: ");
      out.append(authority);
      out.append(close ? "\r\nConnection: close\r\n" : "\r\n");
      return;
    }
    if (!is_continuation(line)) {
      std::string name = lowered(header_name(line));
      dropping = false;
      if (!name.empty()) {
        for (std::string_view hop : HOP_HEADERS) dropping = dropping || name == hop;
        bool framing = false;
        for (std::string_view f : FRAMING_HEADERS) framing = framing || name == f;
        for (const std::string& option : named) dropping = dropping || (!framing && name == option);
      }
    }
    if (!dropping) {
      out.append(line);
      out.append("\r\n");
    }
  });
  return out;
}

}  // namespace qp

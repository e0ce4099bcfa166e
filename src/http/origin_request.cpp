// The origin-form rewrite of a request head, line by line; every line goes out ending in CR LF,
// whichever end the browser gave it.
#include "http/origin_request.h"

#include <random>
#include <vector>

#include "http/head_lines.h"

namespace qp {
namespace {

// The hop to this proxy: its credentials and the connection's own options (RFC 9110 7.6.1),
// and the Host, which is sent anew from the URL.
constexpr std::string_view HOP_HEADERS[] = {"host",    "connection", "proxy-connection", "keep-alive",
                                            "proxy-authorization", "te", "upgrade"};
// Never dropped because Connection names them: the body's framing must reach the server.
constexpr std::string_view FRAMING_HEADERS[] = {"content-length", "transfer-encoding"};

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
  std::vector<std::string> named = header_options(head, "connection");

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

namespace qp {
namespace {

constexpr std::size_t PSEUDONYM_DIGITS = 8;

// Made at the first use, the same for the whole run: it tells this program from any other proxy
// on the way and names neither its host nor its address.
const std::string& own_pseudonym() {
  static const std::string pseudonym = [] {
    std::random_device random;
    std::string text = "quellport-";
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < PSEUDONYM_DIGITS; ++i) text += digits[random() % 16];
    return text;
  }();
  return pseudonym;
}

}  // namespace

std::string_view own_via_pseudonym() { return own_pseudonym(); }

std::string with_own_via(std::string_view head) {
  // The empty line that ends the head: its line end is the one the head uses.
  std::size_t end = head.size();
  std::string_view line_end = "\r\n";
  if (head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n") {
    end = head.size() - 2;
  } else if (head.size() >= 2 && head.substr(head.size() - 2) == "\n\n") {
    end = head.size() - 1;
    line_end = "\n";
  }
  // The protocol of the request as received: the version on its request line.
  std::string_view request_line = head.substr(0, head.find('\n'));
  std::string_view version = trimmed(request_line.substr(request_line.rfind(' ') + 1));
  std::string_view protocol = version == "HTTP/1.0" ? "1.0" : "1.1";
  std::string out(head.substr(0, end));
  out.append("Via: ").append(protocol).append(" ").append(own_pseudonym()).append(line_end);
  out.append(head.substr(end));
  return out;
}

bool carries_own_via(std::string_view head) {
  bool first = true, in_via = false, found = false;
  for_each_line(head, [&](std::string_view line) {
    if (first) {
      first = false;
      return;
    }
    if (!is_continuation(line)) in_via = lowered(header_name(line)) == "via";
    // The pseudonym is this program's alone, so finding it anywhere in a Via value is enough.
    if (in_via && lowered(line).find(own_pseudonym()) != std::string::npos) found = true;
  });
  return found;
}

}  // namespace qp

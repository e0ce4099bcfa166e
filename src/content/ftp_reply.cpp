// FTP replies and the numbers in them. Every reader works on the bytes as they came, with
// their lengths: a server's text may hold any byte, a zero byte included.
#include "content/ftp_reply.h"

#include <cstdio>

#include "platform/socket.h"

namespace qp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line starting at `at`: its text (without the line end) and where the next one starts;
// false when its line end has not arrived.
bool line_at(std::string_view buffer, std::size_t at, std::string_view* line, std::size_t* next) {
  std::size_t lf = buffer.find('\n', at);
  if (lf == std::string_view::npos) return false;
  std::size_t end = lf > at && buffer[lf - 1] == '\r' ? lf - 1 : lf;
  *line = buffer.substr(at, end - at);
  *next = lf + 1;
  return true;
}

// A decimal number of at most three digits and no more than 255, at text[*at].
bool byte_number(std::string_view text, std::size_t* at, int* value) {
  std::size_t start = *at;
  int v = 0;
  while (*at < text.size() && is_digit(text[*at]) && *at - start < 4) v = v * 10 + (text[(*at)++] - '0');
  std::size_t digits = *at - start;
  if (digits == 0 || digits > 3 || v > 255) return false;
  *value = v;
  return true;
}

}  // namespace

FtpReply read_ftp_reply(std::string_view buffer) {
  FtpReply reply;
  std::string_view first;
  std::size_t next = 0;
  if (!line_at(buffer, 0, &first, &next)) return reply;
  std::size_t at = 0;
  while (at < first.size() && !is_digit(first[at])) ++at;
  if (first.size() - at < 3 || !is_digit(first[at + 1]) || !is_digit(first[at + 2]) ||
      (first.size() - at > 3 && is_digit(first[at + 3]))) {
    reply.code = FTP_NOT_A_REPLY;
    reply.length = next;
    reply.text = first;
    return reply;
  }
  std::string_view code = first.substr(at, 3);
  std::size_t text = at + 3;
  bool multi_line = text < first.size() && first[text] == '-';
  if (text < first.size()) ++text;  // the blank or "-" after the code
  while (text < first.size() && first[text] == ' ') ++text;
  reply.text = first.substr(text);
  if (multi_line) {
    // The final line: the same code, then a blank or nothing.
    for (;;) {
      std::string_view line;
      std::size_t after = 0;
      if (!line_at(buffer, next, &line, &after)) {
        reply.text = {};
        return reply;
      }
      next = after;
      if (line.substr(0, 3) == code && (line.size() == 3 || line[3] == ' ')) break;
    }
  }
  reply.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  reply.length = next;
  return reply;
}

bool ends_with_line_end(std::string_view buffer) { return !buffer.empty() && buffer.back() == '\n'; }

bool read_pasv_numbers(std::string_view text, std::uint32_t* address, std::uint16_t* port) {
  std::size_t at = 0;
  while (at < text.size() && !is_digit(text[at])) ++at;
  if (at > 0 && text[at - 1] == '-') return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != ',') return false;
      ++at;
    }
    if (!byte_number(text, &at, &v[i])) return false;
  }
  int p = v[4] * 256 + v[5];
  if (p == 0) return false;
  *address = host_to_net32(static_cast<std::uint32_t>(v[0]) << 24 | static_cast<std::uint32_t>(v[1]) << 16 |
                           static_cast<std::uint32_t>(v[2]) << 8 | static_cast<std::uint32_t>(v[3]));
  *port = static_cast<std::uint16_t>(p);
  return true;
}

std::int64_t read_size_reply(int code, std::string_view text) {
  std::size_t at = 0;
  if (code == 150) {
    // "(1234 bytes)": the number before the last " bytes)".
    std::size_t mark = text.rfind(" bytes)");
    if (mark == std::string_view::npos) return -1;
    at = mark;
    while (at > 0 && is_digit(text[at - 1])) --at;
    if (at == mark || at == 0 || text[at - 1] != '(') return -1;
  } else if (code != 213) {
    return -1;
  }
  std::int64_t size = 0;
  std::size_t start = at;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    if (size > (INT64_MAX - 9) / 10) return -1;
    size = size * 10 + (text[at] - '0');
  }
  if (at == start) return -1;
  // A 213 reply is the number alone.
  while (code == 213 && at < text.size() && text[at] == ' ') ++at;
  if (code == 213 && at != text.size()) return -1;
  return size;
}

std::string port_argument(std::uint32_t address, std::uint16_t port) {
  std::uint32_t a = net_to_host32(address);
  char text[32];
  std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u,
                port / 256u, port % 256u);
  return text;
}

}  // namespace qp

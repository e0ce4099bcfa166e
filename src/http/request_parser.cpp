// Request parsing, in the order of its steps: collect up to the head's end, judge the request
// line, decode, split, look the method up.
#include "http/request_parser.h"

#include <cstring>

#include "core/event_log.h"
#include "http/framing.h"
#include "http/http_proxy.h"
#include "http/pages.h"

namespace qp {
namespace {

// The percent-decoded copy of the request text; shared, used within one call.
std::array<char, REQUEST_BUFFER> decode_buffer;

// The method and the four words that fill TokenSlots; parse_request's copy loop counts on this
// being one more than the slots.
constexpr int MAX_TOKENS = 5;

bool is_separator(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '/'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// "%" and two characters become one byte; a "%" too near the end ends the text, and so does a
// decoded zero byte.
void percent_decode(const char* text, char* out, std::size_t size) {
  // The output always keeps one byte for the terminator, so `size` must be at least 1.
  std::size_t o = 0;
  for (std::size_t i = 0; text[i] != '\0' && o + 1 < size;) {
    if (text[i] == '%') {
      if (text[i + 1] == '\0' || text[i + 2] == '\0') break;
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      char c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      if (c == '\0') break;
      out[o++] = c;
      i += 3;
    } else {
      out[o++] = text[i++];
    }
  }
  out[o] = '\0';
}

// A text of `size` characters or more is cut to size - 1; `size` must not be 0, or the subtraction
// wraps.
void copy_bounded(char* out, std::size_t size, const char* text, std::size_t length) {
  std::size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Setting bit 0x20 folds a capital to its small letter, so "GET" and "get" both match; lengths are
// compared first, so "gets" does not.
int method_id(std::string_view token) {
  static constexpr struct {
    const char* name;
    int id;
  } METHODS[] = {{"get", METHOD_GET}, {"post", METHOD_POST}, {"head", METHOD_HEAD}, {"connect", METHOD_CONNECT}};
  for (const auto& m : METHODS) {
    std::size_t n = std::strlen(m.name);
    if (token.size() != n) continue;
    std::size_t i = 0;
    while (i < n && (token[i] | 0x20) == m.name[i]) ++i;
    if (i == n) return m.id;
  }
  return METHOD_UNKNOWN;
}

// A character of a method name (a token).
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminator of its list, so a zero byte has to be ruled out first.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme(std::string_view s) {
  if (s.empty() || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
  for (char c : s)
    if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The request target is judged by the form its method needs.
bool target_fits(int method, std::string_view target) {
  std::string host;
  int port = 0;
  if (method == METHOD_CONNECT) {
    // host:port, nothing more; the port is needed.
    if (target.find_first_of("/?#@") != std::string_view::npos) return false;
    // Default port 0 can't be written by a client, so a port still 0 afterwards means none was
    // given: "host:443" passes, "host" and "host:" do not.
    if (!split_authority(target, host, port, 0)) return false;
    return !host.empty() && port != 0;
  }
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || !is_scheme(target.substr(0, colon))) return false;
  std::string_view rest = target.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The port's value is dropped here; the 1 is just a valid filler, and only a malformed written
  // port or an empty host fails.
  return split_authority(authority, host, port, 1) && !host.empty();
}

}  // namespace

// The returned length counts earlier calls' bytes too. A caller that needs to know how many of
// `bytes` were taken must note request_length beforehand, as it is reset once the head ends.
int collect_request(HttpSession* session, const char* bytes, int count) {
  if (count <= 0) return 0;  // nothing to collect, and no room taken for it
  char* text = session->request_text.data();
  int prior = session->request_length > 0 ? session->request_length : 0;
  if (static_cast<std::size_t>(prior) + static_cast<std::size_t>(count) > REQUEST_BUFFER - 1) {
    count = static_cast<int>(REQUEST_BUFFER - 1) - prior;  // the reader never passes more than fits
  }
  // The scan resumes from the state the stored text left, so an empty line split between two reads
  // is still found.
  int state = head_scan_state(std::string_view(text, static_cast<std::size_t>(prior)));
  std::size_t end = find_head_end(state, std::string_view(bytes, static_cast<std::size_t>(count)));
  if (end != HEAD_NOT_ENDED) count = static_cast<int>(end);
  std::memcpy(text + prior, bytes, static_cast<std::size_t>(count));
  int total = prior + count;
  text[total] = '\0';
  if (end != HEAD_NOT_ENDED) {
    // The next call then starts a new head at the front of the buffer; until then the finished
    // text stays readable, closed by its zero byte.
    session->request_length = 0;
    return total;
  }
  // Tested after the head's end, so a head that exactly fills the room is still accepted.
  if (static_cast<std::size_t>(total) == REQUEST_BUFFER - 1) {
    trace_line("Buffer over run");
    error_page(session, HttpStatus::request_too_large, "Stack overflow");
    close_session(session);
    return -1;
  }
  session->request_length = total;
  return 0;
}

// Searches the collected length only, so it is false again once collect_request has completed the
// head and reset that length.
bool request_line_collected(const HttpSession* session) {
  int n = session->request_length;
  return n > 0 && std::memchr(session->request_text.data(), '\n', static_cast<std::size_t>(n)) != nullptr;
}

// Works on a partial head too, but the verdict means something only once the first line is
// complete. Control bytes are refused before the method is looked up, so they give REQUEST_BAD
// even after an unknown word.
int request_line_verdict(const HttpSession* session) {
  std::string_view text(session->request_text.data());
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return REQUEST_BAD;
  std::size_t method_end = 0;
  while (method_end < line.size() && is_token_char(line[method_end])) ++method_end;
  if (method_end == 0 || (method_end < line.size() && line[method_end] != ' ')) return REQUEST_BAD;
  // The method decides first: a word that names none of the four is an unknown command.
  int method = method_id(line.substr(0, method_end));
  if (method == METHOD_UNKNOWN) return METHOD_UNKNOWN;
  // A known method standing alone is bad, while an unknown one has already been answered as
  // METHOD_UNKNOWN.
  if (method_end == line.size()) return REQUEST_BAD;
  std::string_view rest = line.substr(method_end + 1);
  std::size_t target_end = rest.find(' ');
  if (target_end == 0 || target_end == std::string_view::npos) return REQUEST_BAD;
  std::string_view version = rest.substr(target_end + 1);
  // The length test comes first because the indexes up to 7 rely on it; "HTTP/1.1" is exactly 8
  // characters, so a trailing space fails.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7]))
    return REQUEST_BAD;
  return target_fits(method, rest.substr(0, target_end)) ? method : REQUEST_BAD;
}

// The token pointers lead into the shared decode buffer, which the next call overwrites, so the
// words are copied into the slots before returning.
int parse_request(TokenSlots& slots, const HttpSession* session) {
  percent_decode(session->request_text.data(), decode_buffer.data(), decode_buffer.size());

  // Split: runs of separators count as one, leading ones are skipped.
  const char* token_start[MAX_TOKENS] = {};
  std::size_t token_length[MAX_TOKENS] = {};
  int tokens = 0;
  const char* p = decode_buffer.data();
  while (tokens < MAX_TOKENS) {
    while (*p != '\0' && is_separator(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    token_start[tokens] = start;
    token_length[tokens] = static_cast<std::size_t>(p - start);
    ++tokens;
  }
  // Slots without a token are emptied, so nothing of an earlier request remains: three tokens fill
  // slots 0 and 1 and clear 2 and 3.
  for (int i = 0; i < 4; ++i) {
    if (i + 1 < tokens)
      copy_bounded(slots[static_cast<std::size_t>(i)].data(), TOKEN_SLOT, token_start[i + 1], token_length[i + 1]);
    else
      slots[static_cast<std::size_t>(i)][0] = '\0';
  }
  return tokens > 0 ? method_id(std::string_view(token_start[0], token_length[0])) : METHOD_UNKNOWN;
}

int session_request_method(const HttpSession* session) {
  const char* text = session->request_text.data();
  return method_id(std::string_view(text, std::strcspn(text, " \t\r\n")));
}

// On false, `host` is left untouched but `port` may already hold the default. An empty host is not
// refused here; callers must check for it.
bool split_authority(std::string_view authority, std::string& host, int& port, int default_port) {
  std::string written = authority_of(authority);
  std::string_view a = written;
  // A bracketed literal keeps its colons.
  std::size_t colon = a.rfind(':');
  // In "[::1]" a bracket follows the last colon, so there is no port; in "[::1]:8080" none does,
  // and 8080 is split off.
  if (colon != std::string_view::npos && a.find(']', colon) != std::string_view::npos) colon = std::string_view::npos;
  port = default_port;
  if (colon != std::string_view::npos) {
    std::string_view digits = a.substr(colon + 1);
    a = a.substr(0, colon);
    if (!digits.empty()) {
      // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
      // test.
      if (digits.size() > 5) return false;
      long value = 0;
      for (char c : digits) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
      }
      if (value < 1 || value > 65535) return false;
      port = static_cast<int>(value);
    }
  }
  host.assign(a);
  return true;
}

std::string authority_of(std::string_view token) {
  // Cutting at the path comes before the search for "@", so "user:pw@host/a@b" gives "host" and
  // not "b".
  token = token.substr(0, token.find_first_of("/?#"));
  std::size_t at = token.rfind('@');
  if (at != std::string_view::npos) token.remove_prefix(at + 1);
  return std::string(token);
}

}  // namespace qp

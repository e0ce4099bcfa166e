// Request parsing, in the order of its steps: collect, decide completion, decode, split, look
// the method up.
#include "http/request_parser.h"

#include <cctype>
#include <cstring>

#include "core/event_log.h"
#include "http/http_proxy.h"
#include "http/pages.h"

namespace qp {
namespace {

// The percent-decoded copy of the request text; shared, used within one call.
std::array<char, REQUEST_BUFFER> decode_buffer;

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
  std::size_t o = 0;
  for (std::size_t i = 0; text[i] != '\0' && o + 1 < size;) {
    if (text[i] == '%') {
      if (text[i + 1] == '\0' || text[i + 2] == '\0') break;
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

void copy_bounded(char* out, std::size_t size, const char* text, std::size_t length) {
  std::size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

int method_id(const char* token) {
  char lower[8] = {};
  std::size_t n = std::strlen(token);
  if (n >= sizeof lower) return METHOD_UNKNOWN;
  for (std::size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(token[i])));
  if (std::strcmp(lower, "get") == 0) return METHOD_GET;
  if (std::strcmp(lower, "post") == 0) return METHOD_POST;
  if (std::strcmp(lower, "head") == 0) return METHOD_HEAD;
  if (std::strcmp(lower, "connect") == 0) return METHOD_CONNECT;
  return METHOD_UNKNOWN;
}

}  // namespace

int parse_request(TokenSlots& slots, HttpSession* session, char* bytes, int count, int* collected,
                  bool page_for_unknown) {
  if (collected) *collected = 0;
  if (count <= 0) return REQUEST_INCOMPLETE;
  bytes[count] = '\0';

  // Collect. The text holds at most REQUEST_BUFFER - 1 bytes and its zero byte.
  char* text = session->request_text.data();
  int prior = session->request_length > 0 ? session->request_length : 0;
  if (static_cast<std::size_t>(prior) + static_cast<std::size_t>(count) >= REQUEST_BUFFER) {
    std::size_t fits = REQUEST_BUFFER - 1 - static_cast<std::size_t>(prior);
    std::memcpy(text + prior, bytes, fits);
    text[REQUEST_BUFFER - 1] = '\0';
    trace_line("Buffer over run");
    error_page(session, HttpStatus::request_too_large, "Stack overflow");
    close_session(session);
    return REQUEST_INCOMPLETE;
  }
  std::memcpy(text + prior, bytes, static_cast<std::size_t>(count));
  int total = prior + count;
  text[total] = '\0';

  std::size_t length = std::strlen(text);
  if (length <= 3) {
    session->request_length = static_cast<int>(length);
    return REQUEST_INCOMPLETE;
  }

  // Completion: a final line end, or a header block whose Content-Length says a body follows.
  if (length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n') {
    session->request_length = 0;
  } else {
    long wanted = content_length_of(text);
    const char* empty_line = wanted > 0 ? std::strstr(text, "\r\n\r\n") : nullptr;
    if (empty_line) {
      std::size_t body = length - static_cast<std::size_t>(empty_line + 4 - text);
      if (body >= static_cast<std::size_t>(wanted) && static_cast<std::size_t>(total) + 2 < REQUEST_BUFFER) {
        text[total] = '\r';
        text[total + 1] = '\n';
        text[total + 2] = '\0';
      }
      // With fewer bytes the request is complete as far as it came; the rest of the body
      // arrives as further bytes.
      session->request_length = 0;
    } else {
      session->request_length = static_cast<int>(length);
      return REQUEST_INCOMPLETE;
    }
  }

  percent_decode(text, decode_buffer.data(), decode_buffer.size());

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

  char first[16] = {};
  if (tokens > 0) copy_bounded(first, sizeof first, token_start[0], token_length[0] < 15 ? token_length[0] : 15);
  int id = token_length[0] < 15 ? method_id(first) : METHOD_UNKNOWN;
  if (id == METHOD_UNKNOWN) {
    if (page_for_unknown) error_page(session, HttpStatus::not_implemented, "Unknown command");
    return METHOD_UNKNOWN;
  }
  for (int i = 0; i < 4; ++i) {
    if (i + 1 < tokens)
      copy_bounded(slots[static_cast<std::size_t>(i)].data(), TOKEN_SLOT, token_start[i + 1], token_length[i + 1]);
    else
      slots[static_cast<std::size_t>(i)][0] = '\0';
  }
  if (collected) *collected = total;
  return id;
}

int session_request_method(const HttpSession* session) {
  const char* text = session->request_text.data();
  const char* end = text + std::strcspn(text, " \t\r\n");
  std::size_t n = static_cast<std::size_t>(end - text);
  char word[16] = {};
  if (n >= sizeof word) return METHOD_UNKNOWN;
  std::memcpy(word, text, n);
  return method_id(word);
}

long content_length_of(const char* text) {
  static const char* const names[] = {"\nContent-Length:", "\nContent-length:", "\ncontent-length:",
                                      "\nCONTENT-LENGTH:"};
  const char* match = nullptr;
  for (const char* name : names) {
    match = std::strstr(text, name);
    if (match) break;
  }
  if (!match) return 0;
  if (!std::strpbrk(match + 1, "\r\n")) return 0;
  const char* p = std::strchr(match, ':');
  while (*p != '\0' && *p != '\r' && *p != '\n' && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (value > (2147483647L - 9) / 10) break;  // a longer number saturates instead of overflowing
    value = value * 10 + (*p - '0');
  }
  return value;
}

}  // namespace qp

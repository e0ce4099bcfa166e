// Message framing: the head's end, a request head's body framing, the chunked coding and the
// reply's head, each read as the bytes come, with no more state than the frame holds.
#include "http/framing.h"

#include <cstring>

#include "http/request_parser.h"

namespace qp {
namespace {

// Head scan states.
constexpr int IN_LINE = 0;
constexpr int LINE_START = 1;
constexpr int LINE_START_CR = 2;

// Chunked coding phases.
constexpr int CHUNK_SIZE_START = 0;
constexpr int CHUNK_SIZE = 1;
constexpr int CHUNK_EXTENSION = 2;
constexpr int CHUNK_SIZE_LF = 3;
constexpr int CHUNK_DATA = 4;
constexpr int CHUNK_DATA_END = 5;
constexpr int CHUNK_DATA_LF = 6;
constexpr int CHUNK_TRAILER_START = 7;
constexpr int CHUNK_TRAILER_CR = 8;
constexpr int CHUNK_TRAILER = 9;
constexpr int CHUNK_BROKEN = 10;

// A length above this is not a length anyone sends; it also keeps the arithmetic in range.
constexpr std::int64_t LARGEST_LENGTH = std::int64_t{1} << 56;

// Request flags.
constexpr int HAS_BODY = 1 << 20;  // apart from the reply flags, which passed_unseen sets

// Reply flags.
constexpr int STARTED = 1;          // a byte of the reply has arrived
constexpr int KEEP = 2;             // the connection persists after the reply
constexpr int HEAD_REQUEST = 4;     // the reply has no body whatever its head says
constexpr int STATUS_SEEN = 8;      // the status line has been read
constexpr int HTTP11 = 16;
constexpr int LENGTH_SEEN = 32;
constexpr int BAD_LENGTH = 64;
constexpr int CODING_SEEN = 128;
constexpr int CHUNKED_LAST = 256;
constexpr int CLOSE_SEEN = 512;
constexpr int KEEP_ALIVE_SEEN = 1024;
constexpr int LINE_CUT = 2048;      // the current line was longer than the frame keeps
constexpr int HEADER_FLAGS = LENGTH_SEEN | BAD_LENGTH | CODING_SEEN | CHUNKED_LAST | CLOSE_SEEN | KEEP_ALIVE_SEEN;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view v) {
  while (!v.empty() && (is_blank(v.front()) || v.front() == '\r')) v.remove_prefix(1);
  while (!v.empty() && (is_blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// A Content-Length value: digits only; -1 otherwise.
std::int64_t parse_length(std::string_view v) {
  v = trim(v);
  if (v.empty()) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > LARGEST_LENGTH) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Whether the last coding of a Transfer-Encoding value is chunked.
bool chunked_last(std::string_view v) {
  std::size_t comma = v.rfind(',');
  if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
  v = trim(v);
  std::size_t parameters = v.find(';');
  return equal_nocase(trim(v.substr(0, parameters)), "chunked");
}

// Whether a comma-separated header value holds `token`.
bool has_token(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    if (equal_nocase(trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// A header line split at its colon; false when it has none, or blanks before it (such a name
// is refused, as two parties may read it differently).
bool split_header(std::string_view line, std::string_view& name, std::string_view& value) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  name = line.substr(0, colon);
  if (is_blank(name.back())) return false;
  value = line.substr(colon + 1);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The chunked coding over `data`: the bytes that belong to the body; the frame reaches
// FRAME_DONE after the trailer's empty line, and chunk_phase CHUNK_BROKEN on bad framing.
std::size_t advance_chunked(MessageFrame& f, std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && f.phase == FRAME_CHUNKED) {
    char c = data[i];
    switch (f.chunk_phase) {
      case CHUNK_SIZE_START:
      case CHUNK_SIZE: {
        int digit = hex_digit(c);
        if (digit >= 0) {
          if (f.left > LARGEST_LENGTH) {
            f.chunk_phase = CHUNK_BROKEN;
            return i;
          }
          f.left = (f.chunk_phase == CHUNK_SIZE_START ? 0 : f.left * 16) + digit;
          f.chunk_phase = CHUNK_SIZE;
        } else if (f.chunk_phase == CHUNK_SIZE_START) {
          f.chunk_phase = CHUNK_BROKEN;
          return i;
        } else if (c == ';' || is_blank(c)) {
          f.chunk_phase = CHUNK_EXTENSION;
        } else if (c == '\r') {
          f.chunk_phase = CHUNK_SIZE_LF;
        } else if (c == '\n') {
          f.chunk_phase = f.left > 0 ? CHUNK_DATA : CHUNK_TRAILER_START;
        } else {
          f.chunk_phase = CHUNK_BROKEN;
          return i;
        }
        ++i;
        break;
      }
      case CHUNK_EXTENSION:
      case CHUNK_SIZE_LF:
        if (c == '\n') {
          f.chunk_phase = f.left > 0 ? CHUNK_DATA : CHUNK_TRAILER_START;
        } else if (f.chunk_phase == CHUNK_SIZE_LF) {
          f.chunk_phase = CHUNK_BROKEN;
          return i;
        } else if (c == '\r') {
          f.chunk_phase = CHUNK_SIZE_LF;
        }
        ++i;
        break;
      case CHUNK_DATA: {
        std::size_t take = data.size() - i;
        if (static_cast<std::int64_t>(take) > f.left) take = static_cast<std::size_t>(f.left);
        f.left -= static_cast<std::int64_t>(take);
        i += take;
        if (f.left == 0) f.chunk_phase = CHUNK_DATA_END;
        break;
      }
      case CHUNK_DATA_END:
      case CHUNK_DATA_LF:
        if (c == '\n') {
          f.chunk_phase = CHUNK_SIZE_START;
        } else if (c == '\r' && f.chunk_phase == CHUNK_DATA_END) {
          f.chunk_phase = CHUNK_DATA_LF;
        } else {
          f.chunk_phase = CHUNK_BROKEN;
          return i;
        }
        ++i;
        break;
      case CHUNK_TRAILER_START:
      case CHUNK_TRAILER_CR:
        if (c == '\n') {
          f.phase = FRAME_DONE;
        } else if (c == '\r' && f.chunk_phase == CHUNK_TRAILER_START) {
          f.chunk_phase = CHUNK_TRAILER_CR;
        } else {
          f.chunk_phase = CHUNK_TRAILER;
        }
        ++i;
        break;
      case CHUNK_TRAILER:
        if (c == '\n') f.chunk_phase = CHUNK_TRAILER_START;
        ++i;
        break;
      default:
        return i;
    }
  }
  return i;
}

void start_chunked(MessageFrame& f) {
  f.phase = FRAME_CHUNKED;
  f.chunk_phase = CHUNK_SIZE_START;
  f.left = 0;
}

// A reply that cannot be framed runs to the close, and its connection ends with it.
void run_to_close(MessageFrame& f) {
  f.phase = FRAME_UNTIL_CLOSE;
  f.flags &= ~KEEP;
}

// The reply head's empty line: the body's framing follows from the status and the headers.
void end_reply_head(MessageFrame& f) {
  if (f.status >= 100 && f.status < 200 && f.status != 101) {
    // An interim reply (100 Continue): the final one follows with a head of its own.
    f.flags &= ~(HEADER_FLAGS | STATUS_SEEN);
    f.left = 0;
    return;
  }
  bool keep = (f.flags & HTTP11) ? !(f.flags & CLOSE_SEEN) : (f.flags & KEEP_ALIVE_SEEN) && !(f.flags & CLOSE_SEEN);
  if (keep) f.flags |= KEEP;
  else f.flags &= ~KEEP;
  if (f.status == 101) {
    run_to_close(f);
  } else if ((f.flags & HEAD_REQUEST) || f.status == 204 || f.status == 304) {
    f.phase = FRAME_DONE;
  } else if (f.flags & CODING_SEEN) {
    if (f.flags & CHUNKED_LAST) start_chunked(f);
    else run_to_close(f);
  } else if ((f.flags & LENGTH_SEEN) && !(f.flags & BAD_LENGTH)) {
    f.phase = f.left > 0 ? FRAME_LENGTH : FRAME_DONE;
  } else {
    run_to_close(f);
  }
}

// One complete line of the reply head (without its LF).
void reply_head_line(MessageFrame& f, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!(f.flags & STATUS_SEEN)) {
    f.flags |= STATUS_SEEN;
    // "HTTP/1.x nnn": anything else is no reply this proxy can frame.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
      run_to_close(f);
      return;
    }
    if (line[7] != '0') f.flags |= HTTP11;
    f.status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        run_to_close(f);
        return;
      }
      f.status = f.status * 10 + (line[i] - '0');
    }
    return;
  }
  if (line.empty()) {
    end_reply_head(f);
    return;
  }
  std::string_view name, value;
  if (is_blank(line.front()) || !split_header(line, name, value)) return;
  bool cut = (f.flags & LINE_CUT) != 0;
  if (equal_nocase(name, "content-length")) {
    std::int64_t n = cut ? -1 : parse_length(value);
    if (n < 0 || ((f.flags & LENGTH_SEEN) && n != f.left)) f.flags |= BAD_LENGTH;
    else f.left = n;
    f.flags |= LENGTH_SEEN;
  } else if (equal_nocase(name, "transfer-encoding")) {
    f.flags |= CODING_SEEN;
    if (!cut && chunked_last(value)) f.flags |= CHUNKED_LAST;
    else f.flags &= ~CHUNKED_LAST;
  } else if (equal_nocase(name, "connection")) {
    if (has_token(value, "close")) f.flags |= CLOSE_SEEN;
    if (has_token(value, "keep-alive")) f.flags |= KEEP_ALIVE_SEEN;
  }
}

}  // namespace

int head_scan_state(std::string_view collected) {
  if (collected.empty()) return IN_LINE;
  if (collected.back() == '\n') return LINE_START;
  if (collected.back() == '\r' && collected.size() >= 2 && collected[collected.size() - 2] == '\n') return LINE_START_CR;
  return IN_LINE;
}

std::size_t find_head_end(int& state, std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\n') {
      if (state != IN_LINE) return i + 1;
      state = LINE_START;
    } else {
      state = (c == '\r' && state == LINE_START) ? LINE_START_CR : IN_LINE;
    }
  }
  return HEAD_NOT_ENDED;
}

bool frame_request_body(MessageFrame& f, std::string_view head) {
  f = MessageFrame{};
  std::int64_t length = -1;
  bool coding = false, chunked = false;
  bool last_framing = false;  // the line before was Content-Length or Transfer-Encoding
  std::size_t at = head.find('\n');  // the request line is not a header
  while (at != std::string_view::npos && at + 1 < head.size()) {
    std::size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (is_blank(line.front())) {
      // A folded line continues the header before it; folded framing is refused.
      if (last_framing) return false;
      continue;
    }
    std::string_view name, value;
    if (!split_header(line, name, value)) {
      if (line.find(':') != std::string_view::npos) return false;  // blanks before the colon
      last_framing = false;
      continue;
    }
    last_framing = false;
    if (equal_nocase(name, "content-length")) {
      std::int64_t n = parse_length(value);
      if (n < 0 || (length >= 0 && n != length)) return false;
      length = n;
      last_framing = true;
    } else if (equal_nocase(name, "transfer-encoding")) {
      coding = true;
      chunked = chunked_last(value);
      last_framing = true;
    }
  }
  if (coding && length >= 0) return false;
  if (coding) {
    if (!chunked) return false;
    start_chunked(f);
    f.flags |= HAS_BODY;
  } else if (length > 0) {
    f.phase = FRAME_LENGTH;
    f.left = length;
    f.flags |= HAS_BODY;
  } else {
    f.phase = FRAME_DONE;
  }
  return true;
}

long advance_body(MessageFrame& f, std::string_view data) {
  if (f.phase == FRAME_LENGTH) {
    std::size_t take = data.size();
    if (static_cast<std::int64_t>(take) > f.left) take = static_cast<std::size_t>(f.left);
    passed_unseen(f, static_cast<std::int64_t>(take));
    return static_cast<long>(take);
  }
  if (f.phase == FRAME_CHUNKED) {
    std::size_t take = advance_chunked(f, data);
    return f.chunk_phase == CHUNK_BROKEN ? -1 : static_cast<long>(take);
  }
  return 0;
}

void begin_reply(MessageFrame& f, int method) {
  f = MessageFrame{};
  f.phase = FRAME_HEAD;
  if (method == METHOD_HEAD) f.flags |= HEAD_REQUEST;
}

std::size_t advance_reply(MessageFrame& f, std::string_view data) {
  if (!data.empty()) f.flags |= STARTED;
  std::size_t i = 0;
  while (i < data.size()) {
    switch (f.phase) {
      case FRAME_HEAD: {
        const void* lf = std::memchr(data.data() + i, '\n', data.size() - i);
        std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) : data.size();
        std::size_t room = f.line.size() - static_cast<std::size_t>(f.line_length);
        std::size_t piece = end - i;
        if (piece > room) {
          piece = room;
          f.flags |= LINE_CUT;
        }
        std::memcpy(f.line.data() + f.line_length, data.data() + i, piece);
        f.line_length += static_cast<int>(piece);
        i = end;
        if (!lf) return data.size();
        ++i;
        reply_head_line(f, std::string_view(f.line.data(), static_cast<std::size_t>(f.line_length)));
        f.line_length = 0;
        f.flags &= ~LINE_CUT;
        break;
      }
      case FRAME_LENGTH:
        i += static_cast<std::size_t>(advance_body(f, data.substr(i)));
        break;
      case FRAME_CHUNKED:
        i += advance_chunked(f, data.substr(i));
        if (f.chunk_phase == CHUNK_BROKEN) run_to_close(f);
        break;
      case FRAME_UNTIL_CLOSE:
        return data.size();
      default:
        return i;  // complete: what follows is not this reply's
    }
  }
  return i;
}

bool request_has_body(const MessageFrame& f) { return (f.flags & HAS_BODY) != 0; }

bool reply_started(const MessageFrame& f) { return (f.flags & STARTED) != 0; }

bool reply_keeps_connection(const MessageFrame& f) { return f.phase == FRAME_DONE && (f.flags & KEEP); }

std::int64_t unseen_allowance(const MessageFrame& f) {
  switch (f.phase) {
    case FRAME_LENGTH:
      return f.left;
    case FRAME_CHUNKED:
      return f.chunk_phase == CHUNK_DATA ? f.left : 0;
    case FRAME_UNTIL_CLOSE:
      return LARGEST_LENGTH;
    default:
      return 0;
  }
}

void passed_unseen(MessageFrame& f, std::int64_t count) {
  if (count <= 0) return;
  f.flags |= STARTED;
  if (f.phase == FRAME_LENGTH) {
    f.left -= count;
    if (f.left <= 0) {
      f.left = 0;
      f.phase = FRAME_DONE;
    }
  } else if (f.phase == FRAME_CHUNKED && f.chunk_phase == CHUNK_DATA) {
    f.left -= count;
    if (f.left <= 0) {
      f.left = 0;
      f.chunk_phase = CHUNK_DATA_END;
    }
  }
}

}  // namespace qp

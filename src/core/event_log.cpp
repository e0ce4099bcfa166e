// The event log's two outputs: status-list lines for the user and the trace file events.txt
// for the developer. Neither reports failure to its caller.
#include "core/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/settings.h"
#include "core/status_list.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"

namespace qp {
namespace {

constexpr std::size_t STATUS_LINE_MAX = 1024;
constexpr std::size_t CUT_READ_SIZE = 32768;
constexpr char BLOCK_START[] = "\r\n[=================STARTS===================]\r\n";
constexpr char BLOCK_END[] = "\r\n[=================ENDS=====================]\r\n";

std::string& trace_path() {
  static std::string* path = new std::string;  // traces may be written during exit
  return *path;
}

// ---------------------------------------------------------------- masking

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_eol(char c) { return c == '\r' || c == '\n'; }

bool starts_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// After the word `word` (any case) at j and the blanks behind it: where the next word starts,
// or npos when the word is not there or nothing follows it on the line.
std::size_t after_word(std::string_view t, std::size_t j, std::string_view word) {
  if (!starts_nocase(t, j, word) || j + word.size() >= t.size() || !is_blank(t[j + word.size()]))
    return std::string_view::npos;
  j += word.size();
  while (j < t.size() && is_blank(t[j])) ++j;
  return j < t.size() && !is_eol(t[j]) ? j : std::string_view::npos;
}

// After any one word at j and the blanks behind it, as after_word.
std::size_t after_any_word(std::string_view t, std::size_t j) {
  std::size_t k = j;
  while (k < t.size() && !is_blank(t[k]) && !is_eol(t[k])) ++k;
  if (k == j || k >= t.size() || !is_blank(t[k])) return std::string_view::npos;
  while (k < t.size() && is_blank(t[k])) ++k;
  return k < t.size() && !is_eol(t[k]) ? k : std::string_view::npos;
}

// Where the secret of a command or header starting at i begins, or npos. At a line start, in
// any case: "PASS <password>", "AUTHINFO PASS <password>", IMAP's "<tag> LOGIN <user>
// <password>", and the initial response of a SASL command, "AUTH <mechanism> <response>" and
// "AUTHINFO SASL <mechanism> <response>".
// *header tells a header's value, which may go on in folded lines.
std::size_t secret_at(std::string_view t, std::size_t i, bool line_start, bool* header) {
  *header = false;
  constexpr std::size_t none = std::string_view::npos;
  if (line_start) {
    std::size_t j = i;
    while (j < t.size() && is_blank(t[j])) ++j;
    if (starts_nocase(t, j, "pass") && j + 4 < t.size() && is_blank(t[j + 4])) return j + 4;
    std::size_t k = after_word(t, j, "authinfo");
    if (k != none) {
      std::size_t pass = after_word(t, k, "pass");
      if (pass != none) return pass;
      std::size_t sasl = after_word(t, k, "sasl");
      if (sasl != none) return after_any_word(t, sasl);
    }
    k = after_word(t, j, "auth");
    if (k != none) return after_any_word(t, k);
    k = after_any_word(t, j);
    if (k != none) {
      std::size_t user = after_word(t, k, "login");
      if (user != none) return after_any_word(t, user);
    }
  }
  bool boundary = i == 0 || !is_word(t[i - 1]);
  if (!boundary) return none;
  // "PASS <password>" quoted inside a trace text ("sent PASS x"): upper case, a whole word.
  if (t.compare(i, 5, "PASS ") == 0) return i + 4;
  // "Authorization: <credentials>", "Proxy-Authorization: ...", "Cookie: ...", "Set-Cookie:
  // ..." (the "-" is a boundary).
  for (std::string_view name : {std::string_view("authorization"), std::string_view("cookie")}) {
    if (!starts_nocase(t, i, name)) continue;
    std::size_t j = i + name.size();
    while (j < t.size() && is_blank(t[j])) ++j;
    if (j < t.size() && t[j] == ':') {
      *header = true;
      return j + 1;
    }
  }
  return none;
}

// ---------------------------------------------------------------- the trace file

// "Thu Dec 17 10:13:27 2026": 24 characters, English names whatever the locale.
std::string time_text() {
  static const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t = local_time();
  int wday = ((t.tm_wday % 7) + 7) % 7;
  int mon = ((t.tm_mon % 12) + 12) % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", days[wday], months[mon],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

// Keeps the newest TRACE_KEEP_SIZE bytes: copied to ps.tmp, which then replaces events.txt.
// False when events.txt could not be opened again (the line is lost).
bool cut_back(File& events, const std::string& path) {
  std::string scratch = program_path("ps.tmp");
  if (scratch.empty()) {  // no program folder: ps.tmp cannot be created
    events.close();
    return false;
  }
  remove_file(scratch.c_str());      // created anew, so it is 0600 and no planted link is followed
  File temp(scratch.c_str(), FileMode::create_new);
  if (!temp.is_open()) {
    events.close();
    return false;
  }
  if (events.seek(-TRACE_KEEP_SIZE, 2) >= 0) {
    static char buffer[CUT_READ_SIZE];
    for (;;) {
      long n = events.read(buffer, sizeof buffer);
      if (n <= 0) break;
      if (temp.write(buffer, static_cast<std::size_t>(n)) != n) break;
    }
  }
  temp.close();
  events.close();
  remove_file(path.c_str());
  rename_file(scratch.c_str(), path.c_str());
  remove_file(scratch.c_str());  // no effect when the rename succeeded
  events = File(path.c_str(), FileMode::read_write_create);
  return events.is_open();
}

void write_trace(const char* text, const void* data, long length) {
  const std::string& path = trace_path();
  if (path.empty()) return;
  File events(path.c_str(), FileMode::read_write_create);
  if (!events.is_open()) return;
  if (events.size() > TRACE_CUT_SIZE && !cut_back(events, path)) return;

  std::string line = time_text();
  line += ": ";
  std::string masked = mask_secrets(text ? text : "");
  std::size_t room = TRACE_LINE_MAX > line.size() + 2 ? TRACE_LINE_MAX - line.size() - 2 : 0;
  if (masked.size() > room) masked.resize(room);
  line += masked;
  line += "\r\n";
  if (data && length > 0) {
    line += BLOCK_START;
    line += mask_secrets(std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
    line += BLOCK_END;
  }
  if (events.seek(0, 2) < 0) return;
  events.write(line.data(), line.size());
}

// Lines for standard output go out together: a busy proxy posts a line per request, and a
// write each would be a system call per request. They go when the program is about to wait
// for work, and under load, when it never does, at the latest this long after.
constexpr unsigned OUTPUT_FLUSH_MS = 100;
std::uintptr_t output_timer = 0;

void flush_output() {
  if (output_timer == 0) return;
  std::fflush(stdout);
  kill_timer(0, output_timer);
  output_timer = 0;
}

void flush_output_timer(Hwnd, unsigned, std::uintptr_t, std::uint32_t) { flush_output(); }

// Without a display a service's log (a terminal or the journal) shows what the list would, one
// line each. A line can carry a client's bytes: control bytes, escape sequences among them,
// would act on a terminal and turn the journal's entry into binary data, so they show as '?'.
void write_output_line(const std::string& line) {
  std::string shown(line);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  shown += '\n';
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  if (output_timer == 0) {
    set_idle_hook(flush_output);
    output_timer = set_timer(0, 0, OUTPUT_FLUSH_MS, flush_output_timer);
    if (output_timer == 0) std::fflush(stdout);
  }
}

}  // namespace

// Asked by every trace call, many times a request: the answer is kept while the settings stay
// as they were.
bool tracing_on() {
  static std::uint64_t version = 0;
  static bool on = false;
  std::uint64_t now = settings_version();
  if (now != version || now == 0) {
    on = read_int("options", "log", 0) != 0;
    version = now;
  }
  return on;
}

std::string mask_url_passwords(std::string text) {
  std::size_t from = 0;
  for (;;) {
    std::size_t scheme_end = text.find("://", from);
    if (scheme_end == std::string::npos) return text;
    std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < text.size() && std::strchr("/?#@ \t\r\n", text[end]) == nullptr && text[end] != '\0') ++end;
    from = end;
    if (end >= text.size() || text[end] != '@') continue;
    std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon >= end || colon + 1 == end) continue;
    text.replace(colon + 1, end - colon - 1, "****");
    from = colon + 1 + 4;
  }
}

std::string mask_secrets(std::string text) {
  text = mask_url_passwords(std::move(text));
  std::string_view t(text);
  std::string out;
  out.reserve(t.size());
  // A trace block can be 32 KB of data: only a line start or a word starting with a secret's
  // first letter can begin a secret, and the text between is copied in spans.
  std::size_t copied = 0;
  bool line_start = true;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    bool candidate = line_start || ((c == 'P' || c == 'a' || c == 'A' || c == 'c' || c == 'C') &&
                                    (i == 0 || !is_word(t[i - 1])));
    bool header = false;
    std::size_t secret = candidate ? secret_at(t, i, line_start, &header) : std::string_view::npos;
    if (secret != std::string_view::npos) {
      while (secret < t.size() && is_blank(t[secret])) ++secret;
      std::size_t end = secret;
      while (end < t.size() && !is_eol(t[end])) ++end;
      if (secret < end || header) {  // the secret runs to the end of its line
        out.append(t.substr(copied, secret - copied));
        if (secret < end) out += "****";
        i = copied = end;
        // A header's value goes on in the lines folded under it (they begin with a blank).
        while (header) {
          std::size_t next = i;
          if (next < t.size() && t[next] == '\r') ++next;
          if (next < t.size() && t[next] == '\n') ++next;
          std::size_t value = next;
          while (value < t.size() && is_blank(t[value])) ++value;
          if (next == i || value == next) break;
          std::size_t line_end = value;
          while (line_end < t.size() && !is_eol(t[line_end])) ++line_end;
          out.append(t.substr(copied, value - copied));
          if (value < line_end) out += "****";
          i = copied = line_end;
        }
        line_start = false;
        continue;
      }
    }
    line_start = is_eol(c);
    ++i;
  }
  out.append(t.substr(copied));
  return out;
}

void status_list_line(char* text, int category) {
  try {
    StatusList& list = status_list();
    if (!list.attached() || !text || !*text) return;
    if (char* lf = std::strchr(text, '\n')) *lf = '\0';
    if (char* cr = std::strchr(text, '\r')) *cr = '\0';
    std::string line;
    if (text[0] == ' ') {
      line = text;
    } else {
      line = " ";
      std::size_t length = std::strlen(text);
      line.append(text, length < STATUS_LINE_MAX - 1 ? length : STATUS_LINE_MAX - 1);
    }
    // A request line may carry a password in its URL; the list is on show.
    if (line.find("://") != std::string::npos) line = mask_url_passwords(std::move(line));
    if (!has_display()) write_output_line(line);
    list.add(std::move(line), category);
  } catch (...) {
  }
}

void status_list_line(const char* text, int category) {
  if (!text || !*text) return;
  try {
    std::string copy(text);
    status_list_line(copy.data(), category);
  } catch (...) {
  }
}

void status_list_linef(int category, const char* format, ...) {
  if (!format || !status_list().attached()) return;
  char text[STATUS_LINE_MAX];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  status_list_line(text, category);
}

void trace_line(const char* text, const void* data, long length) {
  try {
    if (!tracing_on()) return;
    write_trace(text, data, length);
  } catch (...) {
  }
}

void trace_linef(const char* format, ...) {
  try {
    if (!format || !tracing_on()) return;
    char text[TRACE_LINE_MAX];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    write_trace(text, nullptr, 0);
  } catch (...) {
  }
}

void set_trace_folder(const std::string& program_folder) {
  std::string& path = trace_path();
  if (program_folder.empty()) {
    path.clear();
    return;
  }
  // At the root the folder's own "/" is the separator, as with a drive root's backslash.
  path = (program_folder == "/" ? std::string() : program_folder) + "/event log/events.txt";
}

std::string trace_file_path() { return trace_path(); }

}  // namespace qp

// The event log: user-facing status-list lines and the developer's trace file events.txt.
// Both are fire-and-forget.
#pragma once
#include <cstddef>
#include <string>

namespace qp {

// Category numbers of status-list lines.
enum StatusCategory : int {
  CAT_GENERAL = 0, CAT_HTTP = 1, CAT_POP3 = 2, CAT_SMTP = 3, CAT_NNTP = 4, CAT_PNA = 5,
  CAT_USER_SERVICE = 6, CAT_SOCKS = 7, CAT_ERROR = 8, CAT_FTP = 10, CAT_DNS = 11, CAT_DIALLER = 12,
};

// Posts one line. The text is cut in place at its first line feed and its first carriage
// return; URL passwords are masked. Dropped while no main window shows the list; echoed to
// standard output when the program has no display.
void status_list_line(char* text, int category);
void status_list_line(const char* text, int category);
// printf-style convenience for the engine's formats (" Retry %d for %s").
void status_list_linef(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends a line, and a data block when length > 0, to events.txt while [options] "log" is 1.
// Secrets are masked in both: the arguments of PASS and AUTHINFO PASS, the initial responses
// of AUTH and AUTHINFO SASL, the values of Authorization and Proxy-Authorization headers, and
// URL passwords.
void trace_line(const char* text, const void* data = nullptr, long length = 0);
void trace_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether trace lines are written now: a caller that would give up speed only to have its data
// traced asks first.
bool tracing_on();

// The trace file's folder: the program folder as start-up took it. Set once by start-up.
void set_trace_folder(const std::string& program_folder);
// events.txt's path ("" before set_trace_folder).
std::string trace_file_path();

// Masks secrets (exposed for the tests); returns the masked text.
std::string mask_secrets(std::string text);
// Masks the password of every URL's user part, "scheme://user:password@host".
std::string mask_url_passwords(std::string text);

// The size above which events.txt is cut back, and what is kept.
inline constexpr long TRACE_CUT_SIZE = 6291456;
inline constexpr long TRACE_KEEP_SIZE = 33792;
inline constexpr std::size_t TRACE_LINE_MAX = 1024;

}  // namespace qp

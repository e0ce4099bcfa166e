// Day numbers, the zone suffix, the conditional request and the tests of what is private.
#include "cache/freshness.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace qp {
namespace {

constexpr int MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Where the head ends (after its empty line), or the text's end when it has none.
std::size_t head_length(const char* text, std::size_t length) {
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (text[i] == '\n' && text[i + 1] == '\n') return i + 2;
    if (i + 3 < length && std::memcmp(text + i, "\r\n\r\n", 4) == 0) return i + 4;
  }
  return length;
}

// Calls `line` with each non-empty line of the head (CR and LF excluded) until it says stop.
template <typename F>
void each_head_line(const char* text, std::size_t length, F line) {
  std::size_t end = head_length(text, length);
  std::size_t at = 0;
  while (at < end) {
    std::size_t stop = at;
    while (stop < end && text[stop] != '\r' && text[stop] != '\n') ++stop;
    if (stop > at && !line(text + at, stop - at)) return;
    at = stop + 1;
  }
}

bool begins_nocase(const char* line, std::size_t length, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  return length >= n && strncasecmp(line, prefix, n) == 0;
}

bool contains_nocase(const char* line, std::size_t length, const char* word) {
  std::size_t n = std::strlen(word);
  for (std::size_t i = 0; i + n <= length; ++i)
    if (strncasecmp(line + i, word, n) == 0) return true;
  return false;
}

}  // namespace

long day_number(const std::tm& date) {
  long days = static_cast<long>(date.tm_year + 1900 - 1970) * 365;
  for (int m = 0; m < date.tm_mon && m < 12; ++m) days += MONTH_DAYS[m];
  return days + date.tm_mday;
}

std::string zone_suffix(std::time_t now) {
  tzset();
  std::tm local{};
  if (!localtime_r(&now, &local)) return "+0000";
  long standard_east = -timezone;  // seconds east of UTC in standard time
  bool daylight_now = local.tm_isdst > 0;
  if (!daylight_now && standard_east == 0) return "+0000";
  long hours = standard_east / 3600;
  if (daylight_now) hours += (local.tm_gmtoff - standard_east) / 3600;
  char text[32];
  if (hours > 0 && hours <= 9)
    std::snprintf(text, sizeof text, "+0%ld00", hours);
  else if (hours >= 10)
    std::snprintf(text, sizeof text, "+%ld00", hours);
  else if (hours > -10)
    std::snprintf(text, sizeof text, "-0%ld00", -hours);
  else
    std::snprintf(text, sizeof text, "-%ld00", -hours);
  return text;
}

std::string if_modified_since_line(std::time_t modified, std::time_t now) {
  std::tm t{};
  if (!localtime_r(&modified, &t)) return "";
  if (t.tm_wday < 0 || t.tm_wday > 6 || t.tm_mon < 0 || t.tm_mon > 11) return "";
  char line[128];
  std::snprintf(line, sizeof line, "If-Modified-Since: %s, %02d %s %d %02d:%02d:%02d %s\r\n\r\n", WEEKDAYS[t.tm_wday],
                t.tm_mday, MONTHS[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                zone_suffix(now).c_str());
  return line;
}

bool make_conditional(char* text, std::size_t capacity, const std::string& line, int* length) {
  std::size_t old_length = std::strlen(text);
  std::size_t head = head_length(text, old_length);
  std::string out;
  out.reserve(old_length + line.size());
  each_head_line(text, old_length, [&](const char* l, std::size_t n) {
    if (!begins_nocase(l, n, "if-modified-since")) {
      out.append(l, n);
      out += "\r\n";
    }
    return true;
  });
  out += line;
  out.append(text + head, old_length - head);
  if (out.size() + 1 > capacity) return false;
  std::memcpy(text, out.c_str(), out.size() + 1);
  *length = static_cast<int>(out.size());
  return true;
}

bool request_is_private(const char* text) {
  bool found = false;
  each_head_line(text, std::strlen(text), [&](const char* l, std::size_t n) {
    found = begins_nocase(l, n, "authorization:") || begins_nocase(l, n, "cookie:");
    return !found;
  });
  return found;
}

bool response_is_private(const char* text, int length) {
  bool found = false;
  each_head_line(text, static_cast<std::size_t>(length), [&](const char* l, std::size_t n) {
    found = begins_nocase(l, n, "cache-control:") && (contains_nocase(l, n, "no-store") || contains_nocase(l, n, "private"));
    return !found;
  });
  return found;
}

}  // namespace qp

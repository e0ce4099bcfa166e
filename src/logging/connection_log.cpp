// Writing a record to a client's day file: whether recording is on, the record's line, its day
// file (logging/day_files.h keeps them), recording switched off when one cannot be opened.
#include "logging/connection_log.h"

#include <cstdio>
#include <string_view>

#include "core/event_log.h"
#include "core/settings.h"
#include "logging/day_files.h"
#include "platform/clock.h"

namespace qp {
namespace {

// A client's folder name is its dotted address; anything that could name another folder is
// never used as one.
bool usable_folder_name(std::string_view client) {
  return !client.empty() && client != "." && client != ".." && client.find('/') == std::string_view::npos;
}

std::string client_folder(const char* client) { return program_path(LOG_FOLDER) + "/" + client; }

// The message as one line: a URL's password masked, line ends never splitting the record.
std::string one_line_message(const char* text) {
  std::string message = mask_url_passwords(text ? text : "");
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
  for (char& c : message)
    if (c == '\r' || c == '\n') c = ' ';
  return message;
}

void stop_recording() {
  close_day_files();
  write_text("stats", "use", "0");
}

// The day's date text, formatted again only when the day changes (the locale is set once, at
// start).
const std::string& todays_date(const std::tm& now) {
  static std::string text;
  static int year = -1, day = -1;
  if (now.tm_year != year || now.tm_yday != day) {
    text = log_date_text(now);
    year = now.tm_year;
    day = now.tm_yday;
  }
  return text;
}

}  // namespace

std::string log_date_text(const std::tm& when) {
  char date[LOG_DATE_MAX + 1];
  std::size_t n = std::strftime(date, sizeof date, "%x", &when);
  return std::string(date, n);
}

std::string day_file_path(const char* client, int weekday) {
  return client_folder(client) + "/" + DAY_FILES[weekday >= 0 && weekday < 7 ? weekday : 0];
}

void log_web_connection(const char* client, const char* text) {
  if (read_int("stats", "use", 0) == 0) {
    close_day_files();
    return;
  }
  if (!client || !usable_folder_name(client)) return;
  std::tm now = local_time();
  const std::string& date = todays_date(now);
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d", now.tm_hour, now.tm_min);
  std::string line = date + " " + time + " " + one_line_message(text);
  if (line.size() > LOG_LINE_MAX - 2) line.resize(LOG_LINE_MAX - 2);
  line += "\r\n";

  if (!append_to_day_file(client_folder(client), day_file_path(client, now.tm_wday), date, line)) stop_recording();
}

void write_connection_log() { write_waiting_records(); }

}  // namespace qp

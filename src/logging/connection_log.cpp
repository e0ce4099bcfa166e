// Writing a record to a client's day file, in the order of its steps: the folder, the day
// file, the weekly rotation by the file's date stamp, the record.
#include "logging/connection_log.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/event_log.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/files.h"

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

void stop_recording() { write_text("stats", "use", "0"); }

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
  if (read_int("stats", "use", 0) == 0) return;
  if (!client || !usable_folder_name(client)) return;
  std::string folder = client_folder(client);
  if (!folder_exists(folder.c_str())) {
    std::error_code error;
    std::filesystem::create_directory(folder, error);  // only the last level
  }
  std::tm now = local_time();
  std::string path = day_file_path(client, now.tm_wday);
  File file(path.c_str(), FileMode::read_write_create);
  if (!file.is_open()) {
    stop_recording();
    return;
  }
  std::string date = log_date_text(now);
  std::string stamp(date.size(), '\0');
  long got = date.empty() ? 0 : file.read(stamp.data(), stamp.size());
  if (got == static_cast<long>(date.size()) && stamp != date) {
    // Begun on another day: last week's file for this weekday. It starts afresh.
    file.close();
    remove_file(path.c_str());
    file = File(path.c_str(), FileMode::create_new);
    if (!file.is_open()) {
      stop_recording();
      return;
    }
  } else if (got == static_cast<long>(date.size())) {
    file.seek(0, 2);
  }
  // Fewer bytes (a new or very short file): the record goes where reading stopped, its end.

  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d", now.tm_hour, now.tm_min);
  std::string line = date + " " + time + " " + one_line_message(text);
  if (line.size() > LOG_LINE_MAX - 2) line.resize(LOG_LINE_MAX - 2);
  line += "\r\n";
  file.write(line.data(), line.size());  // write errors are ignored
}

}  // namespace qp

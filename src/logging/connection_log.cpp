// Writing a record to a client's day file, in the order of its steps: the folder, the day
// file, the weekly rotation by the file's date stamp, the record; and the day files kept
// open between records.
#include "logging/connection_log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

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

// Day files stay open between records: a record then costs one write, not an open, a read,
// a seek and a close. A kept file is looked at again at most every LOG_FILE_LOOK_MS: while
// it is still the one at its path with the size this process left it at it goes on; a file
// removed, replaced or written by anything else meanwhile is opened afresh, date check and
// all. (So records written between a removal and the next look go with the removed file.)
struct DayFile {
  std::string path;
  std::string date;         // the day it was checked for
  File file;
  std::int64_t size = 0;    // where the next record goes
  std::uint64_t used = 0;   // for dropping the least recently used
  std::uint64_t looked = 0; // monotonic ms of the last look at the path
};

constexpr std::size_t DAY_FILES_KEPT = 16;

std::vector<std::unique_ptr<DayFile>>& open_files() {
  static std::vector<std::unique_ptr<DayFile>> files;
  return files;
}

std::uint64_t use_count = 0;

void forget(DayFile* kept) {
  std::erase_if(open_files(), [kept](const auto& f) { return f.get() == kept; });
}

DayFile* kept_file(const std::string& path, const std::string& date) {
  for (auto& f : open_files()) {
    if (f->path != path) continue;
    bool same = f->date == date;
    std::uint64_t now = monotonic_ms();
    if (same && now - f->looked >= LOG_FILE_LOOK_MS) {
      PathInfo info = path_info(path.c_str());
      same = info.regular && info.size == f->size;
      f->looked = now;
    }
    if (!same) {
      forget(f.get());
      return nullptr;
    }
    f->used = ++use_count;
    return f.get();
  }
  return nullptr;
}

void stop_recording() {
  open_files().clear();
  write_text("stats", "use", "0");
}

// The steps of a first record for the file: the client's folder, the day file, the weekly
// rotation by the file's date stamp. The file, positioned for the record; nullptr when it
// cannot be opened.
DayFile* open_day_file(const std::string& path, const char* client, const std::string& date) {
  std::string folder = client_folder(client);
  if (!folder_exists(folder.c_str())) {
    std::error_code error;
    std::filesystem::create_directory(folder, error);  // only the last level
  }
  auto kept = std::make_unique<DayFile>();
  kept->path = path;
  kept->date = date;
  kept->file = File(path.c_str(), FileMode::read_write_create);
  if (!kept->file.is_open()) return nullptr;
  std::string stamp(date.size(), '\0');
  long got = date.empty() ? 0 : kept->file.read(stamp.data(), stamp.size());
  if (got == static_cast<long>(date.size()) && stamp != date) {
    // Begun on another day: last week's file for this weekday. It starts afresh.
    kept->file.close();
    remove_file(path.c_str());
    kept->file = File(path.c_str(), FileMode::create_new);
    if (!kept->file.is_open()) return nullptr;
    kept->size = 0;
  } else {
    // The day's file goes on at its end; one shorter than a date (new, or cut short) is
    // written where reading stopped, which is its end too.
    kept->size = kept->file.seek(0, 2);
    if (kept->size < 0) return nullptr;
  }
  auto& files = open_files();
  if (files.size() >= DAY_FILES_KEPT) {
    auto oldest = std::min_element(files.begin(), files.end(),
                                   [](const auto& a, const auto& b) { return a->used < b->used; });
    files.erase(oldest);
  }
  kept->used = ++use_count;
  kept->looked = monotonic_ms();
  files.push_back(std::move(kept));
  return files.back().get();
}

}  // namespace

std::string log_date_text(const std::tm& when) {
  char date[LOG_DATE_MAX + 1];
  std::size_t n = std::strftime(date, sizeof date, "%x", &when);
  return std::string(date, n);
}

namespace {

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

std::string day_file_path(const char* client, int weekday) {
  return client_folder(client) + "/" + DAY_FILES[weekday >= 0 && weekday < 7 ? weekday : 0];
}

void log_web_connection(const char* client, const char* text) {
  if (read_int("stats", "use", 0) == 0) {
    open_files().clear();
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

  std::string path = day_file_path(client, now.tm_wday);
  DayFile* kept = kept_file(path, date);
  if (!kept) {
    kept = open_day_file(path, client, date);
    if (!kept) {
      stop_recording();
      return;
    }
  }
  if (kept->file.write(line.data(), line.size()) == static_cast<long>(line.size())) {
    kept->size += static_cast<std::int64_t>(line.size());
  } else {
    forget(kept);  // write errors are ignored; the next record opens the file afresh
  }
}

}  // namespace qp

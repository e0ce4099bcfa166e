// The kept day files: finding one still good, opening one with the weekly rotation, the
// records waiting for the loop to come round and their writing.
#include "logging/day_files.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "logging/connection_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/window.h"

namespace qp {
namespace {

constexpr const char* DAY_FILES_CLASS = "QPdayFiles";
constexpr unsigned MSG_WRITE_WAITING = 1025;

struct DayFile {
  std::string path;
  std::string date;          // the day it was checked for
  File file;
  std::int64_t size = 0;     // written so far: where the waiting records go
  std::string waiting;       // records of this turn of the loop
  std::uint64_t used = 0;    // for closing the least recently used
  std::uint64_t looked = 0;  // monotonic ms of the last look at the path

  // False (and nothing more written) when the write failed: the file is then opened afresh.
  bool write_waiting() {
    if (waiting.empty()) return true;
    bool ok = file.write(waiting.data(), waiting.size()) == static_cast<long>(waiting.size());
    if (ok) size += static_cast<std::int64_t>(waiting.size());
    waiting.clear();
    return ok;
  }
  ~DayFile() { write_waiting(); }
};

std::vector<std::unique_ptr<DayFile>> kept;
std::uint64_t use_count = 0;
Hwnd writer_window = 0;
bool write_posted = false;

void forget(DayFile* file) {
  std::erase_if(kept, [file](const auto& f) { return f.get() == file; });
}

LResult writer_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == MSG_WRITE_WAITING) {
    write_posted = false;
    write_waiting_records();
    return 0;
  }
  if (message == WM_DESTROY) {
    writer_window = 0;
    write_posted = false;
  }
  return default_window_proc(window, message, wparam, lparam);
}

// Asks the loop to write the waiting records when it comes round; without a loop to ask they
// are written now.
void write_later() {
  if (write_posted) return;
  if (!writer_window || !is_window(writer_window)) {
    register_class(DAY_FILES_CLASS, writer_proc);  // false when already registered: fine
    writer_window = create_window(DAY_FILES_CLASS, 0, "");
  }
  write_posted = writer_window && post_message(writer_window, MSG_WRITE_WAITING, 0, 0);
  if (!write_posted) write_waiting_records();
}

// The kept file for the path while it is still good for `date`; nullptr otherwise.
DayFile* kept_file(const std::string& path, const std::string& date) {
  for (auto& f : kept) {
    if (f->path != path) continue;
    bool good = f->date == date;
    std::uint64_t now = monotonic_ms();
    if (good && now - f->looked >= LOG_FILE_LOOK_MS) {
      if (!f->write_waiting()) good = false;
      PathInfo info = path_info(path.c_str());
      good = good && info.regular && info.size == f->size;
      f->looked = now;
    }
    if (!good) {
      forget(f.get());
      return nullptr;
    }
    f->used = ++use_count;
    return f.get();
  }
  return nullptr;
}

// The steps of a first record for the file: the client's folder, the day file, the weekly
// rotation by the file's date stamp. The file, positioned for the record; nullptr when it
// cannot be opened.
DayFile* open_day_file(const std::string& folder, const std::string& path, const std::string& date) {
  if (!folder_exists(folder.c_str())) {
    std::error_code error;
    std::filesystem::create_directory(folder, error);  // only the last level
  }
  auto f = std::make_unique<DayFile>();
  f->path = path;
  f->date = date;
  f->file = File(path.c_str(), FileMode::read_write_create);
  if (!f->file.is_open()) return nullptr;
  std::string stamp(date.size(), '\0');
  long got = date.empty() ? 0 : f->file.read(stamp.data(), stamp.size());
  if (got == static_cast<long>(date.size()) && stamp != date) {
    // Begun on another day: last week's file for this weekday. It starts afresh.
    f->file.close();
    remove_file(path.c_str());
    f->file = File(path.c_str(), FileMode::create_new);
    if (!f->file.is_open()) return nullptr;
    f->size = 0;
  } else {
    // The day's file goes on at its end; one shorter than a date (new, or cut short) is
    // written where reading stopped, which is its end too.
    f->size = f->file.seek(0, 2);
    if (f->size < 0) return nullptr;
  }
  if (kept.size() >= DAY_FILES_KEPT) {
    auto oldest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->used < b->used; });
    kept.erase(oldest);
  }
  f->used = ++use_count;
  f->looked = monotonic_ms();
  kept.push_back(std::move(f));
  return kept.back().get();
}

}  // namespace

bool append_to_day_file(const std::string& folder, const std::string& path, const std::string& date,
                        std::string_view line) {
  DayFile* f = kept_file(path, date);
  if (!f) f = open_day_file(folder, path, date);
  if (!f) return false;
  f->waiting.append(line);
  if (f->waiting.size() >= DAY_FILE_BATCH) {
    if (!f->write_waiting()) forget(f);  // write errors are ignored; the next record reopens
  } else {
    write_later();
  }
  return true;
}

void write_waiting_records() {
  std::vector<DayFile*> failed;
  for (auto& f : kept)
    if (!f->write_waiting()) failed.push_back(f.get());
  for (DayFile* f : failed) forget(f);
}

void close_day_files() { kept.clear(); }

}  // namespace qp

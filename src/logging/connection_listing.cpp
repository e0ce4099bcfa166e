// Reading the connection log for the statistics window: the client list, one file for the view,
// and the combined listing.
#include "logging/connection_listing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/settings.h"
#include "logging/connection_log.h"
#include "platform/files.h"

namespace qp {
namespace {

// A file the view may read: a regular file itself (no link, folder, pipe or device, which
// could lead elsewhere or never answer), opened for reading.
File open_regular(const std::string& path) {
  PathInfo info = path_info(path.c_str());
  if (!info.exists || !info.regular) return File();
  File file(path.c_str(), FileMode::read);
  if (file.is_open() && file.size() < 0) file.close();
  return file;
}

// The client's day file, or "" when the client is no folder of "log files" itself: a name
// never leads anywhere else, nor does a link standing in the folder.
std::string client_day_file(const std::string& client, int weekday) {
  if (client.empty() || client == "." || client == ".." || client.find('/') != std::string::npos) return "";
  std::error_code error;
  auto kind = std::filesystem::symlink_status(program_path(LOG_FOLDER) + "/" + client, error).type();
  if (error || kind != std::filesystem::file_type::directory) return "";
  return day_file_path(client.c_str(), weekday);
}

File open_day_file(const std::string& client, int weekday) {
  std::string path = client_day_file(client, weekday);
  return path.empty() ? File() : open_regular(path);
}

std::string read_for_view(File& file) {
  if (!file.is_open()) return NO_LOG_DATA;
  std::string text(view_length(static_cast<std::uint64_t>(file.size())), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    long n = file.read(text.data() + got, text.size() - got);
    if (n < 0) return "";
    if (n == 0) break;  // shorter than it was a moment ago
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::vector<std::string> recorded_clients() {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(program_path(LOG_FOLDER), error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t view_length(std::uint64_t total) {
  if (total <= VIEW_TEXT_MAX) return static_cast<std::size_t>(total);
  std::uint64_t steps = (total - VIEW_TEXT_MAX + VIEW_CUT_STEP - 1) / VIEW_CUT_STEP;
  return static_cast<std::size_t>(total - steps * VIEW_CUT_STEP);
}

std::string view_text(const std::string& path) {
  File file = open_regular(path);
  return read_for_view(file);
}

std::string day_file_view_text(const std::string& client, int weekday) {
  write_connection_log();
  File file = open_day_file(client, weekday);
  return read_for_view(file);
}

bool write_combined_listing(const std::vector<std::string>& clients, int weekday, const std::string& path) {
  write_connection_log();
  remove_file(path.c_str());
  File listing(path.c_str(), FileMode::create_exclusive);
  if (!listing.is_open()) return false;
  std::string title = LISTING_TITLE;
  std::size_t written = 0;
  auto put = [&](const char* data, std::size_t length) {
    if (listing.write(data, length) > 0) written += length;  // write errors are ignored
  };
  put(title.data(), title.size());
  char block[LISTING_BLOCK];
  for (const std::string& client : clients) {
    if (written > VIEW_TEXT_MAX) break;
    std::string heading = "\r\n[" + client + "]\r\n\r\n";
    put(heading.data(), heading.size());
    File day = open_day_file(client, weekday);
    if (!day.is_open()) {
      std::string none = std::string(NO_LOG_DATA) + "\r\n";
      put(none.data(), none.size());
      continue;
    }
    for (long n; written <= VIEW_TEXT_MAX && (n = day.read(block, sizeof block)) > 0;)
      put(block, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qp

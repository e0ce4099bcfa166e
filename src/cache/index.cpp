// The index "site.qsl", the total in "sum" and the size limit; the trim that deletes the
// oldest copies, and emptying the cache.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/index_reader.h"
#include "cache/store.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "platform/files.h"

namespace qp {
namespace {

bool trimming = false;

constexpr const char* TRIM_TYPES[] = {".gif", ".jpg", ".swf", ".dcr", ".wrl", ".png", ".bmp"};

bool trim_type(const std::string& path) {
  if (path.size() < 6) return false;
  const char* tail = path.c_str() + path.size() - 4;
  for (const char* type : TRIM_TYPES)
    if (strncasecmp(tail, type, 4) == 0) return true;
  return false;
}

// The folders that held a deleted copy, up to the cache root, while they are empty.
void remove_empty_folders(std::string path, const std::string& root) {
  for (;;) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    path.resize(slash);
    if (path.size() <= root.size() || !remove_folder(path.c_str())) return;
  }
}

// Only a copy inside the cache root is ever deleted, whatever a line of the index names.
bool deletable(const std::string& path, const std::string& root) {
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
    return false;
  if (path.find("/../") != std::string::npos) return false;
  return inside_cache_root(path, false);
}

}  // namespace

bool IndexLineReader::fill() {
  if (finished_) return false;
  long n = read_(buffer_, sizeof buffer_);
  if (n <= 0) {
    finished_ = true;
    return false;
  }
  at_ = 0;
  end_ = static_cast<std::size_t>(n);
  return true;
}

bool IndexLineReader::next(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  bool any = false;
  for (;;) {
    if (at_ == end_ && !fill()) return any;
    any = true;
    const char* start = buffer_ + at_;
    const void* lf = std::memchr(start, '\n', end_ - at_);
    std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : end_ - at_;
    std::size_t room = INDEX_LINE_MAX + 1 > line.size() ? INDEX_LINE_MAX + 1 - line.size() : 0;
    if (n > room) too_long = true;
    line.append(start, n < room ? n : room);
    at_ += n;
    if (lf) {
      ++at_;
      return true;
    }
  }
}

bool IndexLineReader::copy_rest(const std::function<bool(const char*, std::size_t)>& write) {
  for (;;) {
    if (at_ < end_ && !write(buffer_ + at_, end_ - at_)) return false;
    at_ = end_;
    if (!fill()) return true;
  }
}

IndexLine parse_index_line(const char* line, std::size_t length) {
  IndexLine out;
  if (length > 0 && line[length - 1] == '\r') --length;
  const void* tab = std::memchr(line, '\t', length);
  if (!tab) return out;
  std::size_t at = static_cast<std::size_t>(static_cast<const char*>(tab) - line);
  out.has_tab = true;
  out.path.assign(line, at);
  std::uint64_t count = 0;
  for (std::size_t i = at + 1; i < length && line[i] >= '0' && line[i] <= '9'; ++i) {
    count = count * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (count > 0xffffffffULL) count = 0xffffffffULL;  // a huge count saturates, it never wraps
  }
  out.count = count;
  return out;
}

std::uint64_t cache_total() {
  std::string text = read_text(CACHE_SECTION, "sum", "0", 32);
  return std::strtoull(text.c_str(), nullptr, 10);
}

void write_cache_total(std::uint64_t total) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(total));
  write_text(CACHE_SECTION, "sum", text);
}

void size_limits(std::int64_t* trigger, std::int64_t* target) {
  std::string text = read_text(CACHE_SECTION, "size", "5", 32);
  std::int64_t size = std::atoi(text.c_str());
  std::int64_t unit = size * 1000000 / 100;
  *trigger = unit * 95;
  *target = unit * 25;
}

std::uint64_t trim_cache(std::uint64_t total, std::uint64_t target) {
  if (read_int(CACHE_SECTION, "usecache", 0) == 0) return 0;
  trace_linef("resizing cache %llu", static_cast<unsigned long long>(total));
  if (trimming) return total;
  trimming = true;
  write_text(CACHE_SECTION, "usecache", "0");
  auto finish = [&](std::uint64_t result) {
    trimming = false;
    write_text(CACHE_SECTION, "usecache", "1");
    return result;
  };
  ensure_cache_root();
  std::string root = cache_root();
  std::string index_path = root + "/" + INDEX_NAME;
  std::string scratch_path = root + "/" + TRIM_SCRATCH_NAME;
  File index(index_path.c_str(), FileMode::read);
  if (!index.is_open()) {
    trace_linef("file open error %s", index_path.c_str());
    return finish(0);
  }
  if (remove_file(scratch_path.c_str())) trace_linef("unlink %s", scratch_path.c_str());
  File scratch(scratch_path.c_str(), FileMode::create_exclusive);
  if (!scratch.is_open()) return finish(0);

  IndexLineReader reader([&](char* buffer, std::size_t length) { return index.read(buffer, length); });
  bool written = true;
  auto keep = [&](const char* data, std::size_t length) {
    written = written && scratch.write(data, length) == static_cast<long>(length);
    return written;
  };
  std::string line;
  bool too_long = false;
  while (total > target && reader.next(line, too_long)) {
    IndexLine entry = parse_index_line(line.data(), line.size());
    // Garbage, a line without a TAB or a name of another type goes without a trace.
    if (too_long || !trim_type(entry.path) || !deletable(entry.path, root)) continue;
    if (remove_file(entry.path.c_str())) {
      total = entry.count > total ? 0 : total - entry.count;
    } else {
      keep(line.data(), line.size());
      keep("\n", 1);
    }
    remove_empty_folders(entry.path, root);
  }
  reader.copy_rest(keep);
  index.close();
  scratch.close();
  // One rename replaces the index: a crash leaves the old index or the new one, never none.
  if (!written || !rename_file(scratch_path.c_str(), index_path.c_str())) remove_file(scratch_path.c_str());
  return finish(total);
}

int empty_cache() {
  std::string root = cache_root();
  if (!folder_exists(root.c_str()) || canonical_path(root.c_str()).empty()) return 0;
  dialog_backend().wait_cursor(true);
  remove_folder_contents(root.c_str());
  write_cache_total(0);
  dialog_backend().wait_cursor(false);
  return 1;
}

}  // namespace qp

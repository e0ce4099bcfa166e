// The cache index "site.qsl" as anything might have left it: read line by line, then trimmed
// to nothing. No line comes back longer than the limit or with a TAB in its path, the trim
// deletes nothing outside the cache root, and every line it keeps was a line of the input.
// "PROGRAM" in an input is replaced by the program folder.
#include <cstring>
#include <set>
#include <string>

#include "cache/index_reader.h"
#include "cache/store.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "platform/files.h"

using namespace qp;

namespace {

std::string whole(const std::string& path) {
  File f(path.c_str(), FileMode::read);
  std::string out;
  char buffer[65536];
  for (long n; (n = f.read(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

void put(const std::string& path, const std::string& text) {
  File f(path.c_str(), FileMode::create_new);
  f.write(text.data(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string outside = fuzz::program_folder() + "/outside.gif";
  static bool ready = [] {
    fuzz::write_settings("[caching]\r\nusecache=1\r\nfolder=" + fuzz::program_folder() + "\r\n");
    return ensure_cache_root();
  }();
  if (!ready) fuzz::finding("no cache root");
  std::string input(reinterpret_cast<const char*>(data), size);
  // "PROGRAM" stands for the program folder, so inputs can name real paths in and around the root.
  for (std::size_t p; (p = input.find("PROGRAM")) != std::string::npos;) input.replace(p, 7, fuzz::program_folder());

  std::size_t at = 0;
  IndexLineReader reader([&](char* buffer, std::size_t length) {
    std::size_t n = std::min(length, input.size() - at);
    std::memcpy(buffer, input.data() + at, n);
    at += n;
    return static_cast<long>(n);
  });
  std::string line;
  bool too_long = false;
  std::set<std::string> lines;
  while (reader.next(line, too_long)) {
    if (line.size() > INDEX_LINE_MAX + 1) fuzz::finding("line over the limit");
    if (!too_long) lines.insert(line);
    IndexLine entry = parse_index_line(line.data(), line.size());
    if (entry.path.find('\t') != std::string::npos) fuzz::finding("tab in a path");
    if (entry.count > 0xffffffffULL) fuzz::finding("count out of range");
  }

  std::string root = cache_root();
  put(outside, "x");
  put(root + "/site.qsl", input);
  trim_cache(0xffffffffULL, 0);
  if (!file_exists(outside.c_str())) fuzz::finding("a file outside the cache root was deleted");
  if (read_int("caching", "usecache", 0) != 1) fuzz::finding("usecache not written back");
  std::string kept = whole(root + "/site.qsl");
  for (std::size_t start = 0; start < kept.size();) {
    std::size_t end = kept.find('\n', start);
    if (end == std::string::npos) end = kept.size();
    std::string l = kept.substr(start, end - start);
    if (!lines.count(l) && input.find(l) == std::string::npos) fuzz::finding("the trim kept a line it never read");
    start = end + 1;
  }
  remove_folder_contents(root.c_str());
  fuzz::settle();
  return 0;
}

// Storing a response: each is captured into a capture file of its own, bounded by the extent
// its header gives, and at commit validated, moved onto its cache path in one rename and
// listed in the index. Two sessions storing one URL, or a revalidation replacing a copy that
// is being served, therefore never mix: a copy on its path is always one whole response.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cache/cache.h"
#include "cache/store.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "platform/files.h"

namespace qp {
namespace {

constexpr const char* COPY_TYPES[] = {".JPG", ".GIF", ".BMP", ".SWF", ".DCR", ".PNG", ".WRL"};
// Capture names are tried in turn until one is free; a name a URL's folder took is skipped.
constexpr int CAPTURE_NAME_TRIES = 64;
unsigned capture_counter = 0;

bool copy_type(const char* path) {
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* type : COPY_TYPES)
    if (upper.find(type) != std::string::npos) return true;
  return false;
}

const char* find_nocase(const char* text, int length, const char* word) {
  int n = static_cast<int>(std::strlen(word));
  for (int i = 0; i + n <= length; ++i) {
    int k = 0;
    while (k < n && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k]) ++k;
    if (k == n) return text + i;
  }
  return nullptr;
}

// The first "\n\n" or "\r\n\r\n", whichever comes first: the header's bytes as they stand.
int header_end(const char* text, int length) {
  for (int i = 0; i + 1 < length; ++i) {
    if (text[i] == '\n' && text[i + 1] == '\n') return i + 2;
    if (i + 3 < length && std::memcmp(text + i, "\r\n\r\n", 4) == 0) return i + 4;
  }
  return -1;
}

// Every decimal digit from `from` to the line's end; false past 2^32 - 1.
bool digits_to_line_end(const char* from, const char* end, std::uint32_t* value) {
  std::uint64_t v = 0;
  for (const char* p = from; p < end && *p != '\r' && *p != '\n'; ++p) {
    if (*p < '0' || *p > '9') continue;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > 0xffffffffULL) return false;
  }
  *value = static_cast<std::uint32_t>(v);
  return true;
}

void drop_capture(HttpSession* s) {
  close_file(s->capture_handle);
  if (s->capture_path[0] != '\0') remove_file(s->capture_path.data());
  s->capture_path.clear();
  s->capture_length = -1;
  s->storing = 0;
  s->stored_bytes = 0;
}

// The copy's folders, made inside the cache root only.
bool make_copy_folders(const std::string& copy) {
  std::size_t slash = copy.rfind('/');
  if (slash == std::string::npos) return false;
  std::string folder = copy.substr(0, slash);
  if (!inside_cache_root(copy, false)) return false;
  if (!folder_exists(folder.c_str()) && !make_folder(folder.c_str())) return false;
  return inside_cache_root(copy, false);
}

}  // namespace

bool response_extent(const char* text, int length, int* header_bytes, std::uint32_t* content_length) {
  int end = header_end(text, length);
  if (end < 0) return false;
  const char* match = find_nocase(text, end, "content-length");
  if (!match) return false;
  std::uint32_t value = 0;
  if (!digits_to_line_end(match, text + end, &value) || value < 1) return false;
  if (static_cast<std::uint64_t>(end) + value > 0x7fffffffULL) return false;  // stored bytes are 32-bit signed
  *header_bytes = end;
  *content_length = value;
  return true;
}

int create_cache_copy(HttpSession* s) {
  if (!copy_type(s->cache_path.data())) return 0;
  if (!ensure_cache_root()) return 0;
  drop_capture(s);
  std::string root = cache_root();
  for (int i = 0; i < CAPTURE_NAME_TRIES; ++i) {
    char name[CAPTURE_PATH_BUFFER];
    int n = std::snprintf(name, sizeof name, "%s/%s%u.tmp", root.c_str(), CAPTURE_PREFIX, capture_counter++);
    if (n <= 0 || n >= static_cast<int>(sizeof name)) return 0;
    int file = open_file(name, FileMode::create_exclusive);
    if (file == INVALID_FILE) continue;
    std::memcpy(s->capture_path.data(), name, static_cast<std::size_t>(n) + 1);
    s->capture_handle = file;
    s->capture_length = -1;
    s->stored_bytes = 0;
    return 1;
  }
  return 0;
}

void capture_block(HttpSession* s, const char* data, int length) {
  if (s->capture_handle == INVALID_FILE || length <= 0) return;
  if (s->capture_length < 0) {
    int header = 0;
    std::uint32_t content = 0;
    // Only a response whose header (with its length) came whole in its first block is stored.
    if (!response_extent(data, length, &header, &content)) {
      trace_line("cache: no length in the first block - not stored");
      drop_capture(s);
      return;
    }
    s->capture_length = header + static_cast<int>(content);
  }
  int room = s->capture_length - s->stored_bytes;
  int n = std::min(length, room);
  trace_line("cache page", s->cache_path.data(), static_cast<long>(std::strlen(s->cache_path.data())));
  trace_line("cache data", data, n);
  if (n > 0 && write_file_all(s->capture_handle, data, static_cast<std::size_t>(n)) != n) {
    trace_linef("cache write error %s", last_file_error().c_str());
    drop_capture(s);
    return;
  }
  s->stored_bytes += n;
  // Whole: committed now, so a kept-alive connection's next response is never appended.
  if (s->stored_bytes == s->capture_length) commit_stored_response(s);
}

int validate_cache_copy(const char* path, std::uint32_t stored_bytes) {
  File file(path, FileMode::read);
  if (!file.is_open()) {
    trace_linef("file open error %s", path);
    return 0;
  }
  char text[VALIDATE_READ + 1];
  long got = file.read(text, VALIDATE_READ);
  if (got <= 0) {
    trace_linef("file read error %s", path);
    return 0;
  }
  text[got] = '\0';
  int n = static_cast<int>(got);
  trace_line("header follows", text, n);
  for (int i = 0; i < n; ++i) text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  // The header's size counts its bytes as stored, CR LF as two: a copy short by one byte per
  // header line is short.
  const char* end = std::strstr(text, "\n\n");
  int header = 0;
  if (end) {
    header = static_cast<int>(end - text) + 2;
  } else {
    trace_line("Did not find nn terminator in header");
    end = std::strstr(text, "\r\r");
    if (end) {
      header = static_cast<int>(end - text) + 2;
    } else {
      trace_line("Did not find rr terminator in header");
      end = std::strstr(text, "\r\n\r\n");
      if (!end) {
        trace_line("Did not find rnrn terminator in header - no further checking");
        return 0;
      }
      header = static_cast<int>(end - text) + 4;
    }
  }
  const char* match = std::strstr(text, "content-length");
  if (!match) {
    trace_line("Did not find content-length in header");
    return 0;
  }
  std::uint32_t content = 0;
  if (!digits_to_line_end(match, text + n, &content)) content = 0;
  trace_linef("Got length of %lu", static_cast<unsigned long>(content));
  if (content < 1) return 0;
  std::int64_t size = file_size(path);
  if (size < 0) return 0;
  trace_linef("file size %lu header size %lu content-length %lu CacheTotal %lu", static_cast<unsigned long>(size),
              static_cast<unsigned long>(header), static_cast<unsigned long>(content),
              static_cast<unsigned long>(stored_bytes));
  if (static_cast<std::uint64_t>(size) >= static_cast<std::uint64_t>(content) + static_cast<std::uint64_t>(header)) {
    trace_line("Accepting");
    return 1;
  }
  trace_line("Rejecting");
  return 0;
}

void add_to_index(HttpSession* s) {
  if (read_int(CACHE_SECTION, "usecache", 0) == 0 || !ensure_cache_root() || s->cache_path[0] == '\0' ||
      s->stored_bytes <= 0) {
    drop_capture(s);
    return;
  }
  if (!validate_cache_copy(s->capture_path.data(), static_cast<std::uint32_t>(s->stored_bytes))) {
    trace_line("removing cache image - insufficient data");
    drop_capture(s);
    return;
  }
  std::string copy = s->cache_path.data();
  if (!make_copy_folders(copy) || !rename_file(s->capture_path.data(), copy.c_str())) {
    trace_linef("cache copy not placed %s", copy.c_str());
    drop_capture(s);
    return;
  }
  s->capture_path.clear();
  // The line is appended without switching "usecache" off and on around it: one thread runs
  // everything, so nothing can use the cache meanwhile, and each switch is a ps.ini rewrite
  // on disk (two of a commit's three) that a crash in between would leave switched off.
  std::string index = cache_root() + "/" + INDEX_NAME;
  File file(index.c_str(), FileMode::read_write_create);
  if (file.is_open()) {
    char line[CACHE_PATH_MAX + 32];
    int n = std::snprintf(line, sizeof line, "%s\t%lu\n", copy.c_str(), static_cast<unsigned long>(s->stored_bytes));
    file.seek(0, 2);
    file.write(line, static_cast<std::size_t>(n));
    trace_line("caching", line, n);
  }
}

void commit_stored_response(HttpSession* s) {
  if (s->cache_path[0] == '\0' || !s->storing) return;
  close_file(s->capture_handle);
  trace_linef("checking for a cache file %s", s->cache_path.data());
  std::int64_t size = s->capture_path[0] != '\0' ? file_size(s->capture_path.data()) : -1;
  if (size <= 0 || s->stored_bytes != s->capture_length) {
    trace_line("File has zero data -removing");
    drop_capture(s);
  } else {
    trace_line("File has data -adding to list");
    add_to_index(s);
  }
  std::uint64_t stored = s->stored_bytes > 0 ? static_cast<std::uint64_t>(s->stored_bytes) : 0;
  s->first_chunk_seen = 0;
  s->storing = 0;
  s->cache_copy_served = 0;
  s->revalidation_state = 0;
  s->cache_path.clear();
  s->capture_length = -1;
  s->stored_bytes = 0;
  std::uint64_t total = cache_total() + stored;
  write_cache_total(total);
  std::int64_t trigger = 0, target = 0;
  size_limits(&trigger, &target);
  if (trigger < static_cast<std::int64_t>(total)) {
    total = trim_cache(total, target > 0 ? static_cast<std::uint64_t>(target) : 0);
    write_cache_total(total);
  }
}

}  // namespace qp

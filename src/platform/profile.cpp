// Profile files with Windows semantics, served from memory.
//
// Each file is held as its bytes plus an index of its lines, sections and keys; a read looks
// its section and key up in two case-insensitive hash indexes over string_view, so it
// allocates nothing, and for a watched file (below) it makes no system call either. A write builds the new bytes from the old ones (order, comments
// and unknown lines kept), replaces the file atomically and indexes the new bytes.
//
// Staleness. A file under an absolute path has its folder watched with inotify; a watcher
// thread bumps one generation counter on every event in any watched folder (and once a
// second, for file systems that report no events), and a read whose entry was checked at an
// older generation stats the file again. A relative path (its meaning follows the current
// folder) is stat-ed at every read instead.
//
// Same-size edits within one timestamp tick: a file whose modification time is not safely
// older than the moment it was read is "racy" (the idea of git's racy index entries); the
// next check of a racy file reads its bytes again instead of trusting an unchanged stat.
#include "platform/profile.h"

#include "platform/loop_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace qp {
namespace {

// ---------------------------------------------------------------- text helpers

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Names are folded and compared eight bytes at a time: a read hashes and compares two names,
// and byte loops were most of its cost.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint64_t load_tail(const char* p, std::size_t n) {  // n < 8, the rest zero
  std::uint64_t w = 0;
  for (std::size_t j = 0; j < n; ++j) w |= std::uint64_t{static_cast<unsigned char>(p[j])} << (8 * j);
  return w;
}

// ASCII "A".."Z" to lower case in each byte; other bytes unchanged.
inline std::uint64_t fold8(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  std::uint64_t seven = x & (0x7F * ones);
  std::uint64_t at_least_a = seven + (0x80 - 'A') * ones;   // high bit set from 'A' up
  std::uint64_t above_z = seven + (0x80 - 'Z' - 1) * ones;  // high bit set above 'Z'
  std::uint64_t upper = (at_least_a ^ above_z) & ~x & (0x80 * ones);
  return x | (upper >> 2);
}

inline bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8)
    if (fold8(load8(a.data() + i)) != fold8(load8(b.data() + i))) return false;
  std::size_t rest = a.size() - i;
  return rest == 0 || fold8(load_tail(a.data() + i, rest)) == fold8(load_tail(b.data() + i, rest));
}

// Sections and keys are compared without case (ASCII, as the program's names are).
inline std::uint64_t nocase_hash(std::string_view s) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = s.size() * k;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    h = (h ^ fold8(load8(s.data() + i))) * k;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    h = (h ^ fold8(load_tail(s.data() + i, s.size() - i))) * k;
    h ^= h >> 29;
  }
  return h ^ (h >> 32);
}

// Name -> position, open addressing with the hash kept in the slot, so a probe compares
// names only when the hashes agree. The names live with their owner (`name_of`).
class NoCaseIndex {
 public:
  static constexpr std::uint32_t none = UINT32_MAX;

  // Adds name -> value unless the name is there already: the first occurrence wins.
  template <class NameOf>
  void add(std::string_view name, std::uint32_t value, NameOf name_of) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::uint64_t h = nocase_hash(name);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.value == none) {
        slot = Slot{h, value};
        ++used_;
        return;
      }
      if (slot.hash == h && equal_nocase(name_of(slot.value), name)) return;
    }
  }

  template <class NameOf>
  std::uint32_t find(std::string_view name, NameOf name_of) const {
    if (slots_.empty()) return none;
    std::uint64_t h = nocase_hash(name);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.value == none) return none;
      if (slot.hash == h && equal_nocase(name_of(slot.value), name)) return slot.value;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t value = none;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.value == none) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].value != none) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::size_t used_ = 0;
};

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct PathEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// ---------------------------------------------------------------- the parsed file

struct Line {
  std::size_t begin = 0;
  std::size_t length = 0;  // without the line end
  std::size_t eol = 0;     // 0 (last line without one), 1 ("\n") or 2 ("\r\n")
};

struct KeyLine {
  std::string name;
  std::size_t line = 0;
  std::size_t value_begin = 0;  // the value as read: trimmed, unquoted, cut at a NUL
  std::size_t value_length = 0;
};

struct Section {
  std::string name;
  std::size_t header = 0;    // line of "[name]"
  std::size_t end = 0;       // one past its last line (the next header or the end)
  std::size_t last_key = 0;  // a new key goes after this line (the header when no keys)
  std::vector<KeyLine> keys;  // every key line, duplicates too, in file order
  NoCaseIndex index;          // name -> first key line in `keys`

  auto name_of() const {
    return [this](std::uint32_t i) { return std::string_view(keys[i].name); };
  }
  const KeyLine* find(std::string_view key) const {
    std::uint32_t i = index.find(key, name_of());
    return i == NoCaseIndex::none ? nullptr : &keys[i];
  }
  // True when keys[i] is the first line of its name.
  bool is_first(std::size_t i) const { return find(keys[i].name) == &keys[i]; }
};

struct Document {
  std::string text;
  std::vector<Line> lines;
  std::vector<Section> sections;  // every occurrence, in file order
  NoCaseIndex index;              // name -> first occurrence in `sections`
  const char* eol = "\n";         // what new lines end with: the file's own first line end

  std::string_view line_text(std::size_t i) const {
    return std::string_view(text).substr(lines[i].begin, lines[i].length);
  }
  std::string_view value(const KeyLine& k) const {
    return std::string_view(text).substr(k.value_begin, k.value_length);
  }
  auto name_of() const {
    return [this](std::uint32_t i) { return std::string_view(sections[i].name); };
  }
  const Section* find_section(std::string_view name) const {
    std::uint32_t i = index.find(name, name_of());
    return i == NoCaseIndex::none ? nullptr : &sections[i];
  }
  const KeyLine* find_key(std::string_view section, std::string_view key) const {
    const Section* s = find_section(section);
    return s ? s->find(key) : nullptr;
  }
};

void parse(Document& d) {
  const std::string& t = d.text;
  d.lines.clear();
  d.sections.clear();
  d.index = NoCaseIndex{};
  d.eol = "\n";
  bool eol_seen = false;

  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t nl = t.find('\n', pos);
    Line l;
    l.begin = pos;
    if (nl == std::string::npos) {
      l.length = t.size() - pos;
      l.eol = 0;
      pos = t.size();
    } else {
      l.length = nl - pos;
      l.eol = 1;
      if (l.length > 0 && t[nl - 1] == '\r') {
        --l.length;
        l.eol = 2;
      }
      if (!eol_seen) {
        d.eol = l.eol == 2 ? "\r\n" : "\n";
        eol_seen = true;
      }
      pos = nl + 1;
    }
    d.lines.push_back(l);
  }

  Section* current = nullptr;
  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    std::string_view raw = d.line_text(i);
    std::size_t offset = d.lines[i].begin;
    if (i == 0 && raw.substr(0, 3) == "\xEF\xBB\xBF") {  // a byte-order mark from an editor
      raw.remove_prefix(3);
      offset += 3;
    }
    std::string_view s = trim(raw);
    if (s.empty() || s.front() == ';' || s.front() == '#') continue;
    if (s.front() == '[') {
      std::size_t close = s.find(']');
      if (close == std::string_view::npos) continue;  // not a header: an unknown line
      if (current) current->end = i;
      d.sections.emplace_back();
      current = &d.sections.back();
      current->name = std::string(trim(s.substr(1, close - 1)));
      current->header = i;
      current->last_key = i;
      current->end = d.lines.size();
      continue;
    }
    if (!current) continue;  // lines before the first section belong to none
    std::size_t eq = raw.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(raw.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = raw.substr(eq + 1);
    value = value.substr(0, value.find('\0'));
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    KeyLine k;
    k.name = std::string(name);
    k.line = i;
    k.value_begin = value.empty() ? offset : static_cast<std::size_t>(value.data() - t.data());
    k.value_length = value.size();
    current->keys.push_back(std::move(k));
    current->index.add(current->keys.back().name, static_cast<std::uint32_t>(current->keys.size() - 1),
                       current->name_of());
    current->last_key = i;
  }
  for (std::size_t i = 0; i < d.sections.size(); ++i)
    d.index.add(d.sections[i].name, static_cast<std::uint32_t>(i), d.name_of());
}

// ---------------------------------------------------------------- file identity

struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Identity&) const = default;
};

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Identity identity_of(const struct stat& st) {
  Identity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = ns_of(st.st_mtim);
  id.ctime_ns = ns_of(st.st_ctim);
  return id;
}

Identity stat_identity(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return Identity{};
  return identity_of(st);
}

// File timestamps come from the kernel's coarse clock; this is that clock.
std::int64_t coarse_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ns_of(ts);
}

// True when a later edit could leave the same stat behind: the file changed within the last
// timestamp tick (20 ms covers any kernel tick), or within 2 s on a file system that keeps
// whole seconds only.
bool is_racy(const Identity& id, std::int64_t read_at_ns) {
  if (!id.exists) return false;
  std::int64_t changed = id.mtime_ns > id.ctime_ns ? id.mtime_ns : id.ctime_ns;
  std::int64_t margin = (id.mtime_ns % 1000000000 == 0) ? 2000000000 : 20000000;
  return changed + margin >= read_at_ns;
}

// ---------------------------------------------------------------- the folder watcher

struct FolderWatch {
  std::string folder;
  int wd = -1;
  std::atomic<bool> alive{true};
};

class Watcher {
 public:
  static Watcher& get() {
    static Watcher* w = new Watcher;  // lives as long as the process and its thread
    return *w;
  }

  // The watch of `folder`, started if needed; nullptr when it cannot be watched.
  FolderWatch* watch(const std::string& folder) {
    if (!start()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = by_folder_.find(folder);
    if (it != by_folder_.end() && it->second->alive.load(std::memory_order_acquire)) return it->second;
    constexpr std::uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
    int wd = ::inotify_add_watch(fd_, folder.c_str(), mask);
    if (wd < 0) return nullptr;
    auto same = by_wd_.find(wd);  // the same folder under another spelling
    FolderWatch* w;
    if (same != by_wd_.end() && same->second->alive.load(std::memory_order_acquire)) {
      w = same->second;
    } else {
      w = &watches_.emplace_back();
      w->folder = folder;
      w->wd = wd;
      by_wd_[wd] = w;
    }
    by_folder_[folder] = w;
    return w;
  }

  bool running() const { return running_.load(std::memory_order_acquire); }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Handles what the kernel has queued already, on the caller's thread.
  void sync() {
    if (!running()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    drain();
  }

 private:
  Watcher() = default;

  bool start() {
    if (running()) return true;
    if (failed_.load(std::memory_order_acquire)) return false;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      failed_.store(true, std::memory_order_release);
      return false;
    }
    // The engine's loop drains the queue too, in the same round as the socket events that
    // follow an edit, so a client that connects after an edit never meets the old value.
    detail::loop_watch(fd_, EPOLLIN | EPOLLET, [](int, std::uint32_t, void* self) {
      static_cast<Watcher*>(self)->sync();
    }, this);
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::close(fd_);
      fd_ = -1;
      failed_.store(true, std::memory_order_release);
      return false;
    }
    running_.store(true, std::memory_order_release);
    return true;
  }

  void run() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      // Stale before the event leaves the kernel's queue: whoever looks after this moment
      // checks the file again, whether or not this thread has finished draining.
      if (r > 0) generation_.fetch_add(1, std::memory_order_acq_rel);
      std::lock_guard<std::mutex> lock(mutex_);
      if (r == 0) {
        // Once a second everything is checked again: some file systems never report events.
        generation_.fetch_add(1, std::memory_order_acq_rel);
        continue;
      }
      drain();
    }
    // The watcher is gone: every entry falls back to a stat per read.
    failed_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  // Under mutex_.
  void drain() {
    alignas(inotify_event) char buffer[8192];
    bool any = false;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      any = true;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buffer + off, sizeof ev);
        if (ev.mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) {
          auto it = by_wd_.find(ev.wd);
          if (it != by_wd_.end()) {
            it->second->alive.store(false, std::memory_order_release);
            if (ev.mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, ev.wd);
            by_wd_.erase(it);
          }
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
    if (any) generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  int fd_ = -1;
  std::atomic<bool> failed_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{1};
  std::mutex mutex_;                    // the maps, the deque, reading fd_
  std::deque<FolderWatch> watches_;     // stable addresses, never freed
  std::unordered_map<int, FolderWatch*> by_wd_;
  std::unordered_map<std::string, FolderWatch*> by_folder_;
};

// ---------------------------------------------------------------- the cache

struct Entry {
  std::string path;
  std::string folder;            // "" for a relative path: no watch, a stat per read
  FolderWatch* watch = nullptr;
  std::uint64_t checked_at = 0;  // watcher generation of the last check
  Identity id;
  bool id_known = false;         // false after our own write, until the file is read back
  bool racy = false;
  bool loaded = false;
  bool readable = true;          // false when the file exists but could not be read whole
  Document doc;
  std::uint64_t version = 0;     // of doc: see profile_version
};

struct Cache {
  std::unordered_map<std::string, std::unique_ptr<Entry>, PathHash, PathEqual> entries;
  Entry* last = nullptr;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: the trace may write during exit
  return *c;
}

// Counts every parse of any file, so a version is never given twice, not even to a file
// forgotten and read again.
std::uint64_t last_version = 0;

std::string folder_of(const std::string& path) {
  if (path.empty() || path.front() != '/') return "";
  std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Reads the file's bytes; parses them when they differ from what is held.
void load(Entry& e) {
  std::int64_t started = coarse_now_ns();
  int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file reads as empty; one there but unreadable must not be rewritten from
  // nothing by the next write.
  bool readable = fd >= 0 || errno == ENOENT || errno == ENOTDIR;
  struct stat st{};
  std::string text;
  Identity id;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    id = identity_of(st);
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readable = false;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  if (!e.loaded || text != e.doc.text) {
    e.doc.text = std::move(text);
    parse(e.doc);
    e.loaded = true;
    e.version = ++last_version;
  }
  e.id = id;
  e.id_known = true;
  e.readable = readable;
  e.racy = is_racy(id, started);
}

// Makes the entry current. `strict` (before a write) ignores the watcher and stats.
void check(Entry& e, bool strict) {
  Watcher& w = Watcher::get();
  std::uint64_t generation = 0;
  bool watched = false;
  if (!e.folder.empty()) {
    if (!e.watch || !e.watch->alive.load(std::memory_order_acquire)) e.watch = w.watch(e.folder);
    if (e.watch && w.running()) {
      generation = w.generation();  // taken before the stat: a later event checks again
      watched = true;
    }
  }
  if (!strict && watched && e.loaded && generation == e.checked_at &&
      e.watch->alive.load(std::memory_order_acquire))
    return;
  if (!e.loaded || !e.id_known || e.racy || stat_identity(e.path.c_str()) != e.id) load(e);
  e.checked_at = watched ? generation : 0;
}

Entry* entry_for(const char* file, bool strict) {
  if (!file || !*file) return nullptr;
  Cache& c = cache();
  std::string_view path(file);
  Entry* e = c.last;
  if (!e || e->path != path) {
    auto it = c.entries.find(path);
    if (it == c.entries.end()) {
      auto fresh = std::make_unique<Entry>();
      fresh->path = std::string(path);
      fresh->folder = folder_of(fresh->path);
      it = c.entries.emplace(fresh->path, std::move(fresh)).first;
    }
    e = it->second.get();
    c.last = e;
  }
  check(*e, strict);
  return e;
}

const KeyLine* lookup(const char* section, const char* key, const char* file, const Document** doc) {
  if (!section || !key) return nullptr;
  Entry* e = entry_for(file, false);
  if (!e) return nullptr;
  *doc = &e->doc;
  return e->doc.find_key(trim(section), trim(key));
}

// ---------------------------------------------------------------- integers

int parse_int(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  long long v = 0;
  const long long cap = static_cast<long long>(INT_MAX) + 1;  // saturate, as strtol does
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    for (i += 2; i < s.size(); ++i) {
      char c = lower(s[i]);
      int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      v = v * 16 + digit;
      if (v > cap) v = cap;
    }
  } else {
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      v = v * 10 + (s[i] - '0');
      if (v > cap) v = cap;
    }
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}

// ---------------------------------------------------------------- writing

bool valid_section(std::string_view s) {
  return !s.empty() && s.find_first_of("]\r\n") == std::string_view::npos;
}

bool valid_key(std::string_view k) {
  return !k.empty() && k.find_first_of("=\r\n") == std::string_view::npos && k.front() != '[' &&
         k.front() != ';' && k.front() != '#';
}

// A value ends at its first line end: a value can never add lines (or sections) to the file.
std::string_view one_line(std::string_view v) { return v.substr(0, v.find_first_of("\r\n")); }

// Appends line i of d with its line end; `terminate` gives an unterminated last line one.
void emit(std::string& out, const Document& d, std::size_t i, bool terminate) {
  const Line& l = d.lines[i];
  out.append(d.text, l.begin, l.length + l.eol);
  if (l.eol == 0 && terminate) out += d.eol;
}

// Appends "[section]" and its keys to `out`, after a line end (added when the last line has
// none) and a blank line (unless the last line is blank already), so a new section stands apart.
void append_section(std::string& out, const char* eol, std::string_view section,
                    const std::vector<std::pair<std::string_view, std::string_view>>& keys) {
  if (!out.empty()) {
    if (out.back() != '\n') out += eol;
    std::string_view body(out);
    body.remove_suffix(1);
    std::size_t nl = body.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? body : body.substr(nl + 1);
    if (!trim(last).empty()) out += eol;
  }
  out += '[';
  out.append(section);
  out += ']';
  out += eol;
  for (const auto& [k, v] : keys) {
    out.append(k);
    out += '=';
    out.append(v);
    out += eol;
  }
}

// Every line of d except those of the sections named `section`; false when there are none.
bool without_section(std::string& out, const Document& d, std::string_view section) {
  std::vector<bool> drop(d.lines.size(), false);
  bool found = false;
  for (const Section& s : d.sections) {
    if (!equal_nocase(s.name, section)) continue;
    found = true;
    for (std::size_t i = s.header; i < s.end; ++i) drop[i] = true;
  }
  for (std::size_t i = 0; i < d.lines.size(); ++i)
    if (!drop[i]) emit(out, d, i, false);
  return found;
}

// A write's temporary file: beside the target, hidden, named ".<name>." and mkostemp's six
// letters and digits.
constexpr std::size_t kTempRandom = 6;

struct TempName {
  std::string folder;  // "." when the path has none
  std::string prefix;  // ".<name>."
  std::string in_folder(const std::string& name) const { return folder + (folder == "/" ? "" : "/") + name; }
};

TempName temp_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return TempName{folder, "." + base + "."};
}

// Writes `text` to a temporary file beside the target, then renames it over the target.
bool replace_file(const std::string& path, const std::string& text) {
  TempName name = temp_name(path);
  std::string temp = name.in_folder(name.prefix + std::string(kTempRandom, 'X'));
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* p = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // On disk before the rename: a crash leaves the old file or the new one, never half of one.
  if (ok && ::fdatasync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool commit(Entry& e, std::string text) {
  if (!replace_file(e.path, text)) return false;
  e.doc.text = std::move(text);
  parse(e.doc);
  e.loaded = true;
  e.version = ++last_version;
  e.id_known = false;  // the next check reads the file back (and so sees a later edit)
  return true;
}

bool write_impl(const char* section_arg, const char* key_arg, const char* value_arg, const char* file) {
  if (!section_arg) return false;
  std::string_view section = trim(section_arg);
  if (!valid_section(section)) return false;
  Entry* e = entry_for(file, true);
  if (!e || !e->readable) return false;
  const Document& d = e->doc;
  std::string out;
  out.reserve(d.text.size() + 64);

  if (!key_arg) {  // delete every occurrence of the section: no duplicate can surface
    if (!without_section(out, d, section)) return true;
    return commit(*e, std::move(out));
  }

  std::string_view key = trim(key_arg);
  if (!valid_key(key)) return false;
  const Section* s = d.find_section(section);

  if (!value_arg) {  // delete the key, every duplicate of it in the section too
    if (!s || !s->find(key)) return true;
    std::vector<bool> drop(d.lines.size(), false);
    for (const KeyLine& k : s->keys)
      if (equal_nocase(k.name, key)) drop[k.line] = true;
    for (std::size_t i = 0; i < d.lines.size(); ++i)
      if (!drop[i]) emit(out, d, i, false);
    return commit(*e, std::move(out));
  }

  std::string_view value = one_line(value_arg);
  if (!s) {
    out = d.text;
    append_section(out, d.eol, section, {{key, value}});
    return commit(*e, std::move(out));
  }
  if (const KeyLine* found = s->find(key)) {  // in place: the line keeps its spelling up to the value
    const KeyLine& k = *found;
    std::string_view old = d.line_text(k.line);
    std::size_t eq = old.find('=') + 1;
    while (eq < old.size() && (old[eq] == ' ' || old[eq] == '\t')) ++eq;
    if (old.substr(eq) == value) return true;  // the same text: nothing to rewrite
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
      if (i != k.line) {
        emit(out, d, i, false);
        continue;
      }
      out.append(old.substr(0, eq));
      out.append(value);
      const Line& l = d.lines[i];
      out.append(d.text, l.begin + l.length, l.eol);
    }
    return commit(*e, std::move(out));
  }
  for (std::size_t i = 0; i < d.lines.size(); ++i) {  // a new key after the section's last key
    emit(out, d, i, i == s->last_key);
    if (i == s->last_key) {
      out.append(key);
      out += '=';
      out.append(value);
      out += d.eol;
    }
  }
  return commit(*e, std::move(out));
}

}  // namespace

int profile_read_int(const char* section, const char* key, int fallback, const char* file) {
  try {
    const Document* d = nullptr;
    const KeyLine* k = lookup(section, key, file, &d);
    if (!k) return fallback;
    std::string_view v = d->value(*k);
    if (v.empty()) return fallback;
    return parse_int(v);
  } catch (...) {
    return fallback;
  }
}

std::size_t profile_read_text(const char* section, const char* key, const char* fallback,
                              char* buffer, std::size_t size, const char* file) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  try {
    const Document* d = nullptr;
    const KeyLine* k = lookup(section, key, file, &d);
    std::string_view v = k ? d->value(*k) : std::string_view(fallback ? fallback : "");
    std::size_t n = v.size() < size - 1 ? v.size() : size - 1;
    if (n) std::memmove(buffer, v.data(), n);  // the default may be the caller's buffer itself
    buffer[n] = '\0';
    return n;
  } catch (...) {
    buffer[0] = '\0';
    return 0;
  }
}

bool profile_write(const char* section, const char* key, const char* value, const char* file) {
  try {
    return write_impl(section, key, value, file);
  } catch (...) {
    return false;
  }
}

bool profile_replace_section(const char* section_arg,
                             const std::vector<std::pair<std::string, std::string>>& keys,
                             const char* file) {
  try {
    if (!section_arg) return false;
    std::string_view section = trim(section_arg);
    if (!valid_section(section)) return false;
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    lines.reserve(keys.size());
    for (const auto& [k, v] : keys) {
      std::string_view name = trim(k);
      if (!valid_key(name)) return false;
      lines.emplace_back(name, one_line(v));
    }
    Entry* e = entry_for(file, true);
    if (!e || !e->readable) return false;
    std::string out;
    out.reserve(e->doc.text.size() + 64 * lines.size());
    bool found = without_section(out, e->doc, section);
    if (!found && lines.empty()) return true;
    if (!lines.empty()) append_section(out, e->doc.eol, section, lines);
    return commit(*e, std::move(out));
  } catch (...) {
    return false;
  }
}

std::vector<std::string> profile_section_keys(const char* section, const char* file) {
  std::vector<std::string> names;
  try {
    if (!section) return names;
    Entry* e = entry_for(file, false);
    if (!e) return names;
    const Section* s = e->doc.find_section(trim(section));
    if (!s) return names;
    for (std::size_t i = 0; i < s->keys.size(); ++i) {
      if (s->is_first(i)) names.push_back(s->keys[i].name);
    }
  } catch (...) {
    names.clear();
  }
  return names;
}

std::vector<std::string> profile_sections(const char* file) {
  std::vector<std::string> names;
  try {
    Entry* e = entry_for(file, false);
    if (!e) return names;
    const Document& d = e->doc;
    for (std::size_t i = 0; i < d.sections.size(); ++i) {
      if (d.sections[i].name.empty()) continue;
      if (d.find_section(d.sections[i].name) == &d.sections[i]) names.push_back(d.sections[i].name);
    }
  } catch (...) {
    names.clear();
  }
  return names;
}

std::uint64_t profile_version(const char* file) {
  try {
    Entry* e = entry_for(file, false);
    return e ? e->version : 0;
  } catch (...) {
    return 0;
  }
}

void profile_sync_changes() { Watcher::get().sync(); }

void profile_forget(const char* file) {
  Cache& c = cache();
  c.last = nullptr;
  if (!file) {
    c.entries.clear();
    return;
  }
  auto it = c.entries.find(std::string_view(file));
  if (it != c.entries.end()) c.entries.erase(it);
}

int profile_remove_stale_temporaries(const char* file) {
  if (!file || !*file) return 0;
  TempName name = temp_name(file);
  DIR* dir = ::opendir(name.folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view entry(e->d_name);
    if (entry.size() != name.prefix.size() + kTempRandom || entry.substr(0, name.prefix.size()) != name.prefix) continue;
    std::string_view random = entry.substr(name.prefix.size());
    if (!std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    std::string path = name.in_folder(std::string(entry));
    struct stat st {};
    // Only files this process could have made: never a link, a folder or another user's file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace qp

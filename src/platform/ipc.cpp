// Windows of other programs over Unix-domain stream sockets.
//
// A published window is a listening socket "<class>~<title>" (each part percent-encoded) in
// the runtime folder. Every connection carries frames in both directions:
//   SEND {id, target, message, wParam, lParam, text?}  answered by  RESULT {id, value}
//   POST {target, message, wParam, lParam, text?}      not answered
// Target 0 names the window whose listener accepted the connection; any other target is a
// window number of the receiving program, learnt from a wParam or lParam it sent earlier.
// WM_SETTEXT and CB_ADDSTRING carry their text; lParam is rebuilt as a pointer to it.
//
// Frames are handled on the engine thread when the loop runs. A send blocks its caller and
// meanwhile handles SEND frames arriving on the same connection (nested sends), keeping POSTs
// for later, as a window procedure blocked in a cross-process send would on Windows.
#include "platform/ipc.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/loop_internal.h"
#include "platform/socket.h"

namespace qp {
namespace {

constexpr std::size_t kMaxText = 32 * 1024;
constexpr std::size_t kFixedBody = 32;  // kind..lparam, see encode()
constexpr std::size_t kMaxBody = kFixedBody + kMaxText;
// A peer that takes none of this much queued output is stuck; its connection is dropped
// rather than letting the queue grow without bound.
constexpr std::size_t kMaxQueuedOut = 4u << 20;
// Reading stops at this much unhandled input, so one busy peer cannot starve the loop; the
// rest is read after the frames already in hand are handled.
constexpr std::size_t kReadBatch = 256u << 10;
constexpr char kSeparator = '~';  // never produced by the encoding

enum Kind : std::uint8_t { kSend = 1, kPost = 2, kResult = 3 };

struct Frame {
  std::uint8_t kind = 0;
  bool has_text = false;
  std::uint32_t id = 0;
  std::uint32_t target = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  std::string text;
};

struct Connection {
  int fd = -1;
  std::uint64_t id = 0;
  Hwnd published = 0;      // accepted connections: the window target 0 stands for
  std::string in;          // received bytes from in_pos on are unhandled
  std::size_t in_pos = 0;
  std::string out;         // queued bytes from out_pos on are unsent
  std::size_t out_pos = 0;
  std::deque<Frame> pending;  // POSTs that arrived during a blocking send
  std::unordered_set<std::uint32_t> waiting;  // ids of sends waiting for their RESULT
  std::unordered_map<std::uint32_t, std::int64_t> results;
  std::uint32_t next_id = 1;
  bool dead = false;    // no more input will come, nothing more can be sent
  bool closed = false;  // descriptor closed and forgotten
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct Published {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A local handle standing for a window of another program.
struct Remote {
  ConnectionPtr connection;
  std::uint32_t target = 0;  // in the other program's numbering; 0: its published window
  std::string title;         // from the socket's name; empty for peer windows
  dev_t dev = 0;             // the socket file connected to (found windows only)
  ino_t ino = 0;
};

struct State {
  bool started = false;
  unsigned timeout_ms = 10000;
  int kick_fd = -1;
  bool exit_cleanup = false;
  pid_t owner = 0;
  std::uint64_t next_connection_id = 1;
  std::unordered_map<Hwnd, Published> published;
  std::unordered_map<int, Hwnd> listeners;              // listener descriptor -> window
  std::unordered_map<int, ConnectionPtr> connections;   // by descriptor
  std::unordered_map<Hwnd, Remote> remotes;
  std::unordered_map<std::string, Hwnd> by_path;        // last handle made for a socket path
  std::map<std::pair<std::uint64_t, std::uint32_t>, Hwnd> peers;  // (connection, its number)
  std::vector<ConnectionPtr> current;  // connections whose frame is being handled, innermost last
};

// Never destroyed: window.cpp may report destroyed windows during the program's exit.
State& state() {
  static State* s = new State;
  return *s;
}

void ensure_started();

std::uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// ---- names ------------------------------------------------------------------------------

bool is_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what encode() writes
}

// Only what encode() produces decodes, so one class and title have exactly one file name.
bool decode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_plain(c)) {
      out += static_cast<char>(c);
      continue;
    }
    if (c != '%' || i + 2 >= text.size()) return false;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    unsigned char value = static_cast<unsigned char>(hi * 16 + lo);
    if (is_plain(value)) return false;
    out += static_cast<char>(value);
    i += 2;
  }
  return true;
}

bool split_name(const std::string& name, std::string& class_name, std::string& title) {
  std::size_t at = name.find(kSeparator);
  if (at == std::string::npos || name.find(kSeparator, at + 1) != std::string::npos) return false;
  return decode(name.substr(0, at), class_name) && decode(name.substr(at + 1), title);
}

std::string socket_name(const std::string& class_name, const std::string& title) {
  return encode(class_name) + kSeparator + encode(title);
}

bool fits_address(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

sockaddr_un make_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
  return address;
}

// The runtime folder, created when missing. Empty when it is not a folder of ours: sockets
// in a folder another user controls could impersonate any window.
std::string checked_folder() {
  std::string folder = ipc_folder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return "";
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return "";
  return folder;
}

struct Entry {
  std::string path;
  std::string class_name;
  std::string title;
};

// The well-formed socket names of the folder, sorted by name so that listings are stable.
std::vector<Entry> list_folder(const std::string& folder) {
  std::vector<Entry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return entries;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    Entry e;
    if (!split_name(name, e.class_name, e.title)) continue;
    e.path = folder + "/" + name;
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

// Removes a socket file nobody accepts on, unless it was replaced since it was looked at.
void remove_stale(const std::string& path, const struct stat& seen) {
  struct stat now{};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino) {
    ::unlink(path.c_str());
  }
}

// A non-blocking connect; -1 with *error set on failure (ECONNREFUSED: nobody accepts).
int connect_to(const std::string& path, int* error) {
  *error = 0;
  if (!fits_address(path)) {
    *error = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  sockaddr_un address = make_address(path);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- frames -----------------------------------------------------------------------------

void put(std::string& out, const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); }

// Header: u32 length of what follows. Body: u8 kind, u8 has_text, u16 zero, u32 id,
// u32 target, u32 message, u64 wparam, i64 lparam, then the text. Native byte order: both
// ends run on this machine.
std::string encode_frame(const Frame& f) {
  std::string out;
  std::uint32_t length = static_cast<std::uint32_t>(kFixedBody + (f.has_text ? f.text.size() : 0));
  std::uint8_t has_text = f.has_text ? 1 : 0;
  std::uint16_t zero = 0;
  put(out, &length, 4);
  put(out, &f.kind, 1);
  put(out, &has_text, 1);
  put(out, &zero, 2);
  put(out, &f.id, 4);
  put(out, &f.target, 4);
  put(out, &f.message, 4);
  put(out, &f.wparam, 8);
  put(out, &f.lparam, 8);
  if (f.has_text) out += f.text;
  return out;
}

bool carries_text(unsigned message) { return message == WM_SETTEXT || message == CB_ADDSTRING; }

// Messages whose lParam points into the sender's memory and that carry no text of theirs
// here; they are neither sent to nor taken from another program.
bool refused_remotely(unsigned message) { return message == WM_GETTEXT || message == WM_CREATE; }

// 1 a frame was taken, 0 more bytes are needed, -1 the input is not a valid frame.
int take_frame(Connection& c, Frame& f) {
  std::size_t available = c.in.size() - c.in_pos;
  if (available < 4) return 0;
  const char* p = c.in.data() + c.in_pos;
  std::uint32_t length;
  std::memcpy(&length, p, 4);
  if (length < kFixedBody || length > kMaxBody) return -1;
  if (available < 4 + static_cast<std::size_t>(length)) return 0;
  p += 4;
  std::uint8_t has_text;
  std::uint16_t zero;
  std::memcpy(&f.kind, p, 1);
  std::memcpy(&has_text, p + 1, 1);
  std::memcpy(&zero, p + 2, 2);
  std::memcpy(&f.id, p + 4, 4);
  std::memcpy(&f.target, p + 8, 4);
  std::memcpy(&f.message, p + 12, 4);
  std::memcpy(&f.wparam, p + 16, 8);
  std::memcpy(&f.lparam, p + 24, 8);
  if (zero != 0 || has_text > 1) return -1;
  if (f.kind != kSend && f.kind != kPost && f.kind != kResult) return -1;
  f.has_text = has_text == 1;
  if (f.has_text) {
    if (f.kind == kResult || !carries_text(f.message)) return -1;
    f.text.assign(p + kFixedBody, length - kFixedBody);
  } else {
    if (length != kFixedBody) return -1;
    f.text.clear();
  }
  c.in_pos += 4 + length;
  if (c.in_pos == c.in.size()) {
    c.in.clear();
    c.in_pos = 0;
  } else if (c.in_pos > kReadBatch) {
    c.in.erase(0, c.in_pos);
    c.in_pos = 0;
  }
  return 1;
}

bool has_input(const Connection& c) { return c.in_pos < c.in.size(); }
bool has_output(const Connection& c) { return c.out_pos < c.out.size(); }

// ---- connections ------------------------------------------------------------------------

// Asks the loop to look at every connection again: for input already read but not handled
// (a blocking send returned before it) and for POSTs kept during one.
void kick() {
  State& s = state();
  if (s.kick_fd < 0) return;
  std::uint64_t one = 1;
  ssize_t r = ::write(s.kick_fd, &one, sizeof(one));
  (void)r;
}

void close_connection(const ConnectionPtr& c) {
  if (c->closed) return;
  State& s = state();
  c->dead = true;
  c->closed = true;
  detail::loop_unwatch(c->fd);
  ::close(c->fd);
  s.connections.erase(c->fd);
  c->fd = -1;
  c->in.clear();
  c->in_pos = 0;
  c->out.clear();
  c->out_pos = 0;
  c->pending.clear();
  for (auto it = s.peers.begin(); it != s.peers.end();) {
    if (it->first.first == c->id) {
      it = s.peers.erase(it);
    } else {
      ++it;
    }
  }
}

// Sends what is queued without waiting. False when the peer is gone.
bool flush(Connection& c) {
  while (has_output(c)) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_pos += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  c.out.clear();
  c.out_pos = 0;
  return true;
}

bool queue_frame(const ConnectionPtr& c, const Frame& f) {
  if (c->dead) return false;
  std::string bytes = encode_frame(f);
  if (c->out.size() - c->out_pos + bytes.size() > kMaxQueuedOut) {
    close_connection(c);
    return false;
  }
  c->out += bytes;
  if (!flush(*c)) {
    c->dead = true;
    return false;
  }
  return true;
}

// Reads what the socket holds, up to a batch.
void read_available(const ConnectionPtr& c) {
  if (c->dead) return;
  char buffer[16384];
  while (c->in.size() - c->in_pos < kReadBatch) {
    ssize_t n = ::recv(c->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      c->in.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      c->dead = true;  // orderly close or reset
      return;
    }
  }
  kick();  // stopped at the batch limit; the rest is read on the next round
}

// Runs the target's procedure for a SEND or POST and answers a SEND.
void handle_message(const ConnectionPtr& c, const Frame& f) {
  State& s = state();
  Hwnd target = f.target != 0 ? f.target : c->published;
  LResult value = 0;
  // A remote handle is never a target: this program does not relay for another.
  if (target != 0 && s.remotes.count(target) == 0 && !refused_remotely(f.message)) {
    LParam lparam = static_cast<LParam>(f.lparam);
    if (carries_text(f.message)) lparam = reinterpret_cast<LParam>(f.text.c_str());
    struct Current {
      explicit Current(const ConnectionPtr& connection) { state().current.push_back(connection); }
      ~Current() { state().current.pop_back(); }
    } current(c);
    value = send_message(target, f.message, static_cast<WParam>(f.wparam), lparam);
  }
  if (f.kind == kSend) {
    Frame result;
    result.kind = kResult;
    result.id = f.id;
    result.lparam = value;
    queue_frame(c, result);
  }
}

// Handles the frames in hand. With `awaited` non-zero it runs inside a blocking send: it
// stops once that send's RESULT is in, and keeps POSTs for later.
void process(const ConnectionPtr& c, std::uint32_t awaited) {
  bool in_send = awaited != 0;
  while (!c->closed) {
    if (in_send && c->results.count(awaited)) return;
    Frame f;
    if (!in_send && !c->pending.empty()) {
      f = std::move(c->pending.front());
      c->pending.pop_front();
      handle_message(c, f);
      continue;
    }
    int r = take_frame(*c, f);
    if (r < 0) {
      close_connection(c);  // a malformed frame ends this connection, nothing else
      return;
    }
    if (r == 0) break;
    if (f.kind == kResult) {
      if (c->waiting.count(f.id)) c->results[f.id] = f.lparam;  // late answers are dropped
    } else if (f.kind == kPost && in_send) {
      c->pending.push_back(std::move(f));
    } else {
      handle_message(c, f);
    }
  }
  if (!c->closed && c->dead && c->pending.empty() && c->waiting.empty()) close_connection(c);
}

void on_connection(int fd, std::uint32_t events, void*) {
  State& s = state();
  auto it = s.connections.find(fd);
  if (it == s.connections.end()) return;
  ConnectionPtr c = it->second;
  if ((events & EPOLLOUT) && !c->dead && !flush(*c)) c->dead = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_available(c);
  process(c, 0);
}

void on_kick(int fd, std::uint32_t, void*) {
  std::uint64_t count;
  ssize_t r = ::read(fd, &count, sizeof(count));
  (void)r;
  std::vector<ConnectionPtr> all;
  for (auto& [descriptor, c] : state().connections) all.push_back(c);
  for (const ConnectionPtr& c : all) {
    read_available(c);
    process(c, 0);
  }
}

ConnectionPtr add_connection(int fd, Hwnd published) {
  State& s = state();
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  c->id = s.next_connection_id++;
  c->published = published;
  s.connections[fd] = c;
  if (!detail::loop_watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, on_connection, nullptr)) {
    close_connection(c);
    return nullptr;
  }
  return c;
}

void on_listener(int fd, std::uint32_t, void*) {
  State& s = state();
  auto it = s.listeners.find(fd);
  if (it == s.listeners.end()) return;
  Hwnd window = it->second;
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    add_connection(client, window);
  }
  kick();  // frames may have arrived before the new descriptors were watched
}

// ---- sending ----------------------------------------------------------------------------

enum class Outcome { answered, timed_out, gone };

Outcome wait_for(const ConnectionPtr& c, std::uint32_t id, std::int64_t& value) {
  const std::uint64_t deadline = now_ms() + state().timeout_ms;
  for (;;) {
    process(c, id);
    auto found = c->results.find(id);
    if (found != c->results.end()) {
      value = found->second;
      return Outcome::answered;
    }
    if (c->dead) return Outcome::gone;
    std::uint64_t now = now_ms();
    if (now >= deadline) return Outcome::timed_out;
    pollfd p{c->fd, static_cast<short>(POLLIN | (has_output(*c) ? POLLOUT : 0)), 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      c->dead = true;
      continue;
    }
    if ((p.revents & POLLOUT) && !flush(*c)) c->dead = true;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_available(c);
  }
}

// The text of a WM_SETTEXT or CB_ADDSTRING; false when it is longer than a frame carries.
bool text_of(LParam lparam, std::string& text) {
  text.clear();
  const char* p = reinterpret_cast<const char*>(lparam);
  if (!p) return true;
  std::size_t length = ::strnlen(p, kMaxText + 1);
  if (length > kMaxText) return false;
  text.assign(p, length);
  return true;
}

// Builds the frame for a message to a remote window; false (last error set) when it cannot go.
bool make_frame(const Remote& r, unsigned message, WParam wparam, LParam lparam, Frame& f) {
  if (r.connection->dead) {
    set_last_error(WSAECONNRESET);
    return false;
  }
  if (refused_remotely(message)) {
    set_last_error(WSAEINVAL);
    return false;
  }
  f.target = r.target;
  f.message = message;
  f.wparam = static_cast<std::uint64_t>(wparam);
  f.lparam = static_cast<std::int64_t>(lparam);
  if (carries_text(message)) {
    if (!text_of(lparam, f.text)) {
      set_last_error(WSAEMSGSIZE);
      return false;
    }
    f.has_text = true;
    f.lparam = 0;  // a pointer means nothing to the other program
  }
  return true;
}

LResult remote_send(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  State& s = state();
  auto it = s.remotes.find(window);
  if (it == s.remotes.end()) return 0;
  ConnectionPtr c = it->second.connection;
  Frame f;
  if (!make_frame(it->second, message, wparam, lparam, f)) return 0;
  f.kind = kSend;
  f.id = c->next_id++;
  if (c->next_id == 0) c->next_id = 1;
  c->waiting.insert(f.id);
  std::int64_t value = 0;
  Outcome outcome = queue_frame(c, f) ? wait_for(c, f.id, value) : Outcome::gone;
  c->waiting.erase(f.id);
  c->results.erase(f.id);
  if (!c->closed && (has_input(*c) || !c->pending.empty() || c->dead)) kick();
  switch (outcome) {
    case Outcome::answered:
      return static_cast<LResult>(value);
    case Outcome::timed_out:
      set_last_error(WSAETIMEDOUT);
      return 0;
    case Outcome::gone:
      break;
  }
  set_last_error(WSAECONNRESET);
  return 0;
}

bool remote_post(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  State& s = state();
  auto it = s.remotes.find(window);
  if (it == s.remotes.end()) return false;
  ConnectionPtr c = it->second.connection;
  Frame f;
  if (!make_frame(it->second, message, wparam, lparam, f)) return false;
  f.kind = kPost;
  if (!queue_frame(c, f)) {
    set_last_error(WSAECONNRESET);
    if (!c->closed) kick();
    return false;
  }
  return true;
}

// ---- finding ----------------------------------------------------------------------------

bool is_ours(const struct stat& st) {
  for (auto& [window, p] : state().published) {
    if (p.dev == st.st_dev && p.ino == st.st_ino) return true;
  }
  return false;
}

// A connection the peer has already left, though the loop has not read its end yet.
bool looks_gone(const Connection& c) {
  if (c.dead) return true;
  pollfd p{c.fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The handle of the window published at `path`: the one made before while its connection
// lives and the file is the same, else a new connection and handle. 0 when nobody accepts
// there (the stale file is removed) or the file is not another program's socket.
Hwnd open_window(const std::string& path, const std::string& title) {
  State& s = state();
  struct stat st{};
  if (!fits_address(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || is_ours(st)) return 0;
  auto known = s.by_path.find(path);
  if (known != s.by_path.end()) {
    Remote& r = s.remotes[known->second];
    if (r.dev == st.st_dev && r.ino == st.st_ino && !looks_gone(*r.connection)) return known->second;
  }
  int error = 0;
  int fd = connect_to(path, &error);
  if (fd < 0) {
    if (error == ECONNREFUSED) remove_stale(path, st);
    return 0;
  }
  ConnectionPtr c = add_connection(fd, 0);
  if (!c) return 0;
  Hwnd handle = detail::allocate_handle();
  if (handle == 0) {
    close_connection(c);
    return 0;
  }
  Remote r;
  r.connection = c;
  r.title = title;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  s.remotes[handle] = std::move(r);
  s.by_path[path] = handle;
  return handle;
}

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Compared without case and an empty text matching any, as for this program's own windows.
Hwnd remote_find(const char* class_name, const char* title) {
  std::string folder = checked_folder();
  if (folder.empty()) return 0;
  std::string wanted_class = class_name ? class_name : "";
  std::string wanted_title = title ? title : "";
  for (const Entry& e : list_folder(folder)) {
    if (!wanted_class.empty() && !same_text(e.class_name, wanted_class)) continue;
    if (!wanted_title.empty() && !same_text(e.title, wanted_title)) continue;
    if (Hwnd h = open_window(e.path, e.title)) return h;
  }
  return 0;
}

void remote_append_top_level(std::vector<Hwnd>& out) {
  std::string folder = checked_folder();
  if (folder.empty()) return;
  for (const Entry& e : list_folder(folder)) {
    if (Hwnd h = open_window(e.path, e.title)) out.push_back(h);
  }
}

bool remote_is_remote(Hwnd window) { return state().remotes.count(window) != 0; }

// A handle stays remote after its program ended (sends to it fail with a reason), but it is
// no longer a window.
bool remote_alive(Hwnd window) {
  auto it = state().remotes.find(window);
  return it != state().remotes.end() && !it->second.connection->closed && !looks_gone(*it->second.connection);
}

std::string remote_text(Hwnd window) {
  auto it = state().remotes.find(window);
  return it == state().remotes.end() ? std::string() : it->second.title;
}

void remote_destroyed(Hwnd window) { unpublish_window(window); }

void remove_published_files() {
  State& s = state();
  if (::getpid() != s.owner) return;  // a forked child must not take its parent's names
  for (auto& [window, p] : s.published) {
    struct stat st{};
    if (::lstat(p.path.c_str(), &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino) ::unlink(p.path.c_str());
  }
}

void ensure_started() {
  State& s = state();
  if (s.started) return;
  s.started = true;
  s.kick_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.kick_fd >= 0 && !detail::loop_watch(s.kick_fd, EPOLLIN, on_kick, nullptr)) {
    ::close(s.kick_fd);
    s.kick_fd = -1;
  }
  detail::RemoteHooks hooks;
  hooks.find = remote_find;
  hooks.append_top_level = remote_append_top_level;
  hooks.is_remote = remote_is_remote;
  hooks.alive = remote_alive;
  hooks.post = remote_post;
  hooks.send = remote_send;
  hooks.text = remote_text;
  hooks.destroyed = remote_destroyed;
  detail::set_remote_hooks(hooks);
}

}  // namespace

namespace detail {
void register_remote_hooks() { ensure_started(); }
}  // namespace detail

std::string ipc_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative runtime folder is invalid and ignored, as the base-directory rules say.
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/quellport";
  return "/tmp/quellport-" + std::to_string(::geteuid());
}

bool publish_window(Hwnd window) {
  ensure_started();
  State& s = state();
  if (s.published.count(window)) return true;
  if (!is_window(window) || s.remotes.count(window)) return false;
  std::string folder = checked_folder();
  if (folder.empty()) return false;
  std::string path = folder + "/" + socket_name(class_of(window), window_text(window));
  if (!fits_address(path)) return false;

  // Bound and listening under a temporary name first, then linked into place: a finder never
  // meets the name before it accepts, so it never takes a starting window for a stale one.
  static unsigned counter = 0;
  std::string temporary = folder + "/%" + std::to_string(::getpid()) + "." + std::to_string(++counter);
  if (!fits_address(temporary)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(temporary.c_str());
  sockaddr_un address = make_address(temporary);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  if (!linked && errno == EEXIST) {
    struct stat st{};
    int error = 0;
    int probe = -1;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) probe = connect_to(path, &error);
    if (probe >= 0) {
      ::close(probe);  // another window of that name lives
    } else if (error == ECONNREFUSED) {
      remove_stale(path, st);
      linked = ::link(temporary.c_str(), path.c_str()) == 0;
    }
  }
  struct stat mine{};
  bool ok = linked && ::lstat(temporary.c_str(), &mine) == 0;
  ::unlink(temporary.c_str());
  if (ok && !detail::loop_watch(fd, EPOLLIN | EPOLLET, on_listener, nullptr)) {
    remove_stale(path, mine);
    ok = false;
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  Published p;
  p.fd = fd;
  p.path = path;
  p.dev = mine.st_dev;
  p.ino = mine.st_ino;
  s.published[window] = p;
  s.listeners[fd] = window;
  if (!s.exit_cleanup) {
    s.exit_cleanup = true;
    s.owner = ::getpid();
    std::atexit(remove_published_files);
  }
  return true;
}

void unpublish_window(Hwnd window) {
  State& s = state();
  auto it = s.published.find(window);
  if (it == s.published.end()) return;
  Published p = it->second;
  s.published.erase(it);
  s.listeners.erase(p.fd);
  detail::loop_unwatch(p.fd);
  ::close(p.fd);
  struct stat st{};
  if (::lstat(p.path.c_str(), &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino) ::unlink(p.path.c_str());
}

bool still_published(Hwnd window) {
  State& s = state();
  auto it = s.published.find(window);
  if (it == s.published.end()) return false;
  struct stat st{};
  return ::lstat(it->second.path.c_str(), &st) == 0 && st.st_dev == it->second.dev &&
         st.st_ino == it->second.ino;
}

Hwnd peer_window(WParam peer_handle) {
  ensure_started();
  State& s = state();
  if (s.current.empty() || peer_handle == 0 || peer_handle > UINT32_MAX) return 0;
  const ConnectionPtr& c = s.current.back();
  auto key = std::make_pair(c->id, static_cast<std::uint32_t>(peer_handle));
  auto it = s.peers.find(key);
  if (it != s.peers.end()) return it->second;
  Hwnd handle = detail::allocate_handle();
  if (handle == 0) return 0;
  Remote r;
  r.connection = c;
  r.target = static_cast<std::uint32_t>(peer_handle);
  s.remotes[handle] = std::move(r);
  if (!c->closed) s.peers[key] = handle;
  return handle;
}

void set_remote_send_timeout(unsigned ms) {
  ensure_started();
  state().timeout_ms = ms;
}

bool is_remote_window(Hwnd window) {
  ensure_started();
  return state().remotes.count(window) != 0;
}

}  // namespace qp

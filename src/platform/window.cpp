// Windows, timers and the one message loop, on one epoll set.
//
// Everything here runs on the engine thread. The only other threads (the resolver's) never
// call in: they wake the loop through a descriptor of their own that is watched here.
//
// A pump takes what was queued when it began plus one round of the descriptors, then the due
// timers, and returns: on a busy proxy the queue is never empty, so "until the queue is empty"
// would never end, and each handler that pumps would nest one level deeper. Pumps nested
// deeper than kMaxPumpDepth return at once; the pumps below them go on with the queue.
//
// Limits accepted, all for a program with a handful of windows and timers:
// - timers are an unsorted vector: finding the next due one is O(timers);
// - destroying a window removes its waiting messages with one pass over the queue;
// - notifications removed lazily (post_tagged) stay in the queue until they reach its head.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/loop_internal.h"
#include "platform/process.h"
#include "platform/window.h"

namespace qp {
namespace {

// Windows never allows a timer faster than this (USER_TIMER_MINIMUM); a 0 ms timer would
// otherwise keep a blocking loop spinning.
constexpr unsigned kMinTimerMs = 10;
// While the queue stays busy the blocking loop still polls the descriptors after this many
// messages.
constexpr unsigned kPollEvery = 32;
constexpr int kEpollBatch = 64;
// Pumps inside pumps (a close handler that pumps, met by the next close) stop nesting here.
constexpr int kMaxPumpDepth = 16;

struct WindowClass {
  std::string name;
  WindowProc procedure = nullptr;
  int windows = 0;
};

struct Window {
  std::string class_key;
  WindowProc procedure = nullptr;
  Hwnd parent = 0;
  std::vector<Hwnd> children;  // creation order
  std::string text;
  std::intptr_t data = 0;
  bool destroying = false;
};

struct Timer {
  Hwnd window = 0;
  std::uintptr_t id = 0;
  unsigned interval = 0;
  TimerProc procedure = nullptr;
  std::uint64_t due = 0;
  std::uint64_t pump_round = 0;  // the pump call that fired it last
};

struct Entry {
  Message message;
  std::uint64_t sequence = 0;  // order of posting: a pump takes entries up to its limit
  std::uint64_t tag = 0;
  bool tagged = false;
};

struct Watch {
  detail::FdHandler handler = nullptr;
  void* context = nullptr;
  std::uint32_t generation = 0;  // stale events of an earlier watch of the fd are ignored
  bool active = false;
  // The epoll round that reported the fd last. A handler that pumps runs a round of its own;
  // what that round reports is newer than what its outer round still holds for the fd.
  std::uint64_t reported_round = 0;
};

struct Loop {
  int epoll_fd = -1;
  int wake_fd = -1;
  bool wake_signalled = false;
  std::vector<Watch> watches;  // by descriptor

  std::map<std::string, WindowClass> classes;  // by lower-case name
  std::unordered_map<Hwnd, Window> windows;
  std::vector<Hwnd> top_levels;  // creation order
  Hwnd next_handle = 1;

  std::deque<Entry> queue;
  std::uint64_t posted = 0;  // sequence of the last entry queued
  bool quit_pending = false;
  int quit_code = 0;
  unsigned since_poll = 0;
  // Nesting of engine code (procedures, descriptor handlers); a post made outside any of it
  // (a GUI slot, a test body) wakes the loop descriptor, since nobody else will look.
  int busy = 0;

  std::vector<Timer> timers;
  std::uintptr_t next_timer_id = 1;
  std::uint64_t pump_round = 0;
  int pump_depth = 0;
  std::uint64_t epoll_round = 0;

  detail::TagCheck tag_check = nullptr;
  detail::RemoteHooks hooks;
};

void on_wake(int fd, std::uint32_t, void*);

// Never destroyed: code running from other static destructors at exit may still post.
Loop& loop() {
  static Loop* instance = [] {
    ensure_standard_descriptors();
    auto* l = new Loop;
    l->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    l->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l->epoll_fd >= 0 && l->wake_fd >= 0) {
      // Watched by hand: loop_watch would ask for the loop being built.
      l->watches.resize(static_cast<std::size_t>(l->wake_fd) + 1);
      Watch& w = l->watches[static_cast<std::size_t>(l->wake_fd)];
      w.generation = 1;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<std::uint64_t>(l->wake_fd) | (std::uint64_t{1} << 32);
      w.active = ::epoll_ctl(l->epoll_fd, EPOLL_CTL_ADD, l->wake_fd, &ev) == 0;
      w.handler = on_wake;
    }
    return l;
  }();
  return *instance;
}

void on_wake(int fd, std::uint32_t, void*) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  loop().wake_signalled = false;
}

struct Busy {
  Busy() { ++loop().busy; }
  ~Busy() { --loop().busy; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

std::string lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool same_text(const std::string& a, const char* b) { return lower(a.c_str()) == lower(b); }

Window* local(Hwnd window) {
  auto& windows = loop().windows;
  auto it = windows.find(window);
  return it == windows.end() ? nullptr : &it->second;
}

bool remote(Hwnd window) {
  const auto& hooks = loop().hooks;
  return window != 0 && hooks.is_remote && hooks.is_remote(window);
}

bool enqueue(Hwnd window, unsigned message, WParam wparam, LParam lparam, std::uint64_t tag, bool tagged) {
  Loop& l = loop();
  if (!local(window)) return false;
  if (l.queue.empty() && l.busy == 0 && !l.wake_signalled) {
    std::uint64_t one = 1;
    if (::write(l.wake_fd, &one, sizeof one) == sizeof one) l.wake_signalled = true;
  }
  l.queue.push_back(Entry{Message{window, message, wparam, lparam}, ++l.posted, tag, tagged});
  return true;
}

// One epoll round: waits up to timeout_ms (-1 forever, 0 not at all) and runs the handlers.
void run_epoll(int timeout_ms) {
  Loop& l = loop();
  epoll_event events[kEpollBatch];
  int n = ::epoll_wait(l.epoll_fd, events, kEpollBatch, timeout_ms);
  l.since_poll = 0;
  if (n <= 0) return;  // EINTR: the caller looks again
  std::uint64_t round = ++l.epoll_round;
  auto fd_of = [](const epoll_event& e) { return static_cast<int>(e.data.u64 & 0xFFFFFFFFu); };
  for (int i = 0; i < n; ++i) {
    int fd = fd_of(events[i]);
    if (fd >= 0 && static_cast<std::size_t>(fd) < l.watches.size())
      l.watches[static_cast<std::size_t>(fd)].reported_round = round;
  }
  Busy busy;
  for (int i = 0; i < n; ++i) {
    int fd = fd_of(events[i]);
    auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
    // Looked up afresh for every event: an earlier handler may have unwatched or replaced it,
    // or pumped, and a round inside that pump reported the fd's readiness afresh.
    if (fd < 0 || static_cast<std::size_t>(fd) >= l.watches.size()) continue;
    const Watch w = l.watches[static_cast<std::size_t>(fd)];
    if (!w.active || w.generation != generation || w.reported_round != round) continue;
    w.handler(fd, events[i].events, w.context);
  }
}

// The next live message from the head of the queue, if it was posted no later than `limit`;
// notifications whose tag no longer holds are dropped here.
bool take_queued(Message& out, std::uint64_t limit) {
  Loop& l = loop();
  while (!l.queue.empty() && l.queue.front().sequence <= limit) {
    Entry e = l.queue.front();
    l.queue.pop_front();
    if (!local(e.message.window)) continue;
    if (e.tagged && l.tag_check && !l.tag_check(e.message, e.tag)) continue;
    out = e.message;
    return true;
  }
  return false;
}

// The earliest due timer not yet fired in pump call `round` (0: any); null when none is due.
Timer* due_timer(std::uint64_t round) {
  Loop& l = loop();
  std::uint64_t now = monotonic_ms();
  Timer* best = nullptr;
  for (Timer& t : l.timers) {
    if (t.due > now || (round != 0 && t.pump_round == round)) continue;
    if (!best || t.due < best->due) best = &t;
  }
  return best;
}

// WM_TIMER for a due timer. The next due time counts from now, so a late loop gets one
// WM_TIMER, never a backlog.
Message fire(Timer& t) {
  t.due = monotonic_ms() + t.interval;
  return Message{t.window, WM_TIMER, t.id, reinterpret_cast<LParam>(t.procedure)};
}

// Milliseconds until the next timer is due: 0 when one is due, -1 when none runs.
int timer_wait_ms() {
  Loop& l = loop();
  if (l.timers.empty()) return -1;
  std::uint64_t now = monotonic_ms();
  std::uint64_t next = UINT64_MAX;
  for (const Timer& t : l.timers) next = std::min(next, t.due);
  if (next <= now) return 0;
  return static_cast<int>(std::min<std::uint64_t>(next - now, INT32_MAX));
}

void remove_window(Hwnd window) {
  Loop& l = loop();
  Window* w = local(window);
  if (!w) return;
  Hwnd parent = w->parent;
  auto cls = l.classes.find(w->class_key);
  if (cls != l.classes.end()) --cls->second.windows;
  std::erase_if(l.timers, [&](const Timer& t) { return t.window == window; });
  std::erase_if(l.queue, [&](const Entry& e) { return e.message.window == window; });
  if (Window* p = local(parent)) std::erase(p->children, window);
  std::erase(l.top_levels, window);
  l.windows.erase(window);
  if (l.hooks.destroyed) l.hooks.destroyed(window);
}

// Children first, deepest first, each getting WM_DESTROY while it still exists; a child created
// by a WM_DESTROY handler of a dying window goes too.
void destroy_tree(Hwnd window) {
  Window* w = local(window);
  if (!w) return;
  w->destroying = true;
  std::vector<Hwnd> children = w->children;
  for (Hwnd child : children) {
    Window* c = local(child);
    if (c && !c->destroying) destroy_tree(child);
  }
  send_message(window, WM_DESTROY, 0, 0);
  while ((w = local(window)) != nullptr) {
    auto next = std::find_if(w->children.begin(), w->children.end(), [](Hwnd c) {
      Window* cw = local(c);
      return cw && !cw->destroying;
    });
    if (next == w->children.end()) break;
    destroy_tree(*next);
  }
  remove_window(window);
}

}  // namespace

// ---- classes and windows ----

bool register_class(const char* name, WindowProc procedure) {
  if (!name || !*name || !procedure) return false;
  auto& classes = loop().classes;
  std::string key = lower(name);
  if (classes.count(key)) return false;
  classes[key] = WindowClass{name, procedure, 0};
  return true;
}

bool unregister_class(const char* name) {
  auto& classes = loop().classes;
  auto it = classes.find(lower(name));
  if (it == classes.end() || it->second.windows > 0) return false;  // as on Windows: not while in use
  classes.erase(it);
  return true;
}

Hwnd create_window(const char* class_name, Hwnd parent, const char* title) {
  Loop& l = loop();
  auto cls = l.classes.find(lower(class_name));
  if (cls == l.classes.end()) return 0;
  if (parent != 0) {
    Window* p = local(parent);
    if (!p || p->destroying) return 0;
  }
  Hwnd handle = l.next_handle++;
  Window w;
  w.class_key = cls->first;
  w.procedure = cls->second.procedure;
  w.parent = parent;
  w.text = title ? title : "";
  ++cls->second.windows;
  l.windows.emplace(handle, std::move(w));
  if (parent != 0) local(parent)->children.push_back(handle);
  else l.top_levels.push_back(handle);
  // As on Windows, a creation refused by WM_CREATE destroys the window (it gets WM_DESTROY).
  if (send_message(handle, WM_CREATE, 0, 0) == -1) {
    destroy_window(handle);
    return 0;
  }
  return local(handle) ? handle : 0;
}

bool destroy_window(Hwnd window) {
  Window* w = local(window);
  if (!w || w->destroying) return false;
  destroy_tree(window);
  return true;
}

bool is_window(Hwnd window) {
  if (local(window)) return true;
  const auto& hooks = loop().hooks;
  return remote(window) && (!hooks.alive || hooks.alive(window));
}

Hwnd parent_window(Hwnd window) {
  Window* w = local(window);
  return w ? w->parent : 0;
}

std::string class_of(Hwnd window) {
  Window* w = local(window);
  if (!w) return "";
  auto& classes = loop().classes;
  auto it = classes.find(w->class_key);
  return it == classes.end() ? "" : it->second.name;
}

Hwnd find_window(const char* class_name, const char* title) {
  Loop& l = loop();
  bool any_class = !class_name || !*class_name;
  bool any_title = !title || !*title;
  std::string class_key = lower(class_name);
  for (Hwnd h : l.top_levels) {
    Window* w = local(h);
    if (!w || w->destroying) continue;
    if (!any_class && w->class_key != class_key) continue;
    if (!any_title && !same_text(w->text, title)) continue;
    return h;
  }
  if (!l.hooks.find) detail::register_remote_hooks();
  return l.hooks.find ? l.hooks.find(class_name, title) : 0;
}

std::vector<Hwnd> top_level_windows() {
  Loop& l = loop();
  std::vector<Hwnd> out = l.top_levels;
  if (!l.hooks.append_top_level) detail::register_remote_hooks();
  if (l.hooks.append_top_level) l.hooks.append_top_level(out);
  return out;
}

bool set_window_text(Hwnd window, const char* text) {
  return send_message(window, WM_SETTEXT, 0, reinterpret_cast<LParam>(text ? text : "")) != 0;
}

std::string window_text(Hwnd window) {
  if (Window* w = local(window)) return w->text;
  Loop& l = loop();
  if (remote(window) && l.hooks.text) return l.hooks.text(window);
  return "";
}

void set_window_data(Hwnd window, std::intptr_t value) {
  if (Window* w = local(window)) w->data = value;
}

std::intptr_t window_data(Hwnd window) {
  Window* w = local(window);
  return w ? w->data : 0;
}

LResult default_window_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  Window* w = local(window);
  switch (message) {
    case WM_SETTEXT:
      if (!w) return 0;
      w->text = lparam ? reinterpret_cast<const char*>(lparam) : "";
      return 1;
    case WM_GETTEXT: {
      if (!w || wparam == 0 || lparam == 0) return 0;
      auto* buffer = reinterpret_cast<char*>(lparam);
      std::size_t n = std::min<std::size_t>(w->text.size(), wparam - 1);
      std::memcpy(buffer, w->text.data(), n);
      buffer[n] = '\0';
      return static_cast<LResult>(n);
    }
    case WM_CLOSE:  // as on Windows: an unhandled close destroys the window
      destroy_window(window);
      return 0;
    default:
      return 0;
  }
}

// ---- messages ----

bool post_message(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (enqueue(window, message, wparam, lparam, 0, false)) return true;
  Loop& l = loop();
  if (remote(window) && l.hooks.post) return l.hooks.post(window, message, wparam, lparam);
  return false;
}

LResult send_message(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (Window* w = local(window)) {
    WindowProc procedure = w->procedure;  // w may move while the procedure runs
    Busy busy;
    return procedure(window, message, wparam, lparam);
  }
  Loop& l = loop();
  if (remote(window) && l.hooks.send) return l.hooks.send(window, message, wparam, lparam);
  return 0;
}

void post_quit_message(int code) {
  Loop& l = loop();
  l.quit_pending = true;
  l.quit_code = code;
}

int quit_code() { return loop().quit_code; }

bool get_message(Message& out) {
  Loop& l = loop();
  for (;;) {
    if (l.since_poll >= kPollEvery) run_epoll(0);  // a busy queue must not starve the descriptors
    if (take_queued(out, UINT64_MAX)) {
      ++l.since_poll;
      return true;
    }
    if (l.quit_pending) {
      l.quit_pending = false;
      out = Message{0, WM_QUIT, static_cast<WParam>(l.quit_code), 0};
      return false;
    }
    // Queue empty: let the descriptors speak first (waiting until the next timer is due),
    // so a WM_TIMER is made only when nothing else waits.
    int wait = timer_wait_ms();
    if (wait != 0) loop_going_idle();
    run_epoll(wait);
    if (!l.queue.empty() || l.quit_pending) continue;
    if (Timer* t = due_timer(0)) {
      out = fire(*t);
      return true;
    }
  }
}

LResult dispatch_message(const Message& message) {
  if (message.message == WM_TIMER && message.lparam != 0) {
    auto procedure = reinterpret_cast<TimerProc>(message.lparam);
    Busy busy;
    procedure(message.window, WM_TIMER, message.wparam, tick_count());
    return 0;
  }
  return send_message(message.window, message.message, message.wparam, message.lparam);
}

int run_message_loop() {
  Message m;
  while (get_message(m)) dispatch_message(m);
  return quit_code();
}

namespace {
void (*pump_hook)() = nullptr;
void (*idle_hook)() = nullptr;

struct PumpDepth {
  PumpDepth() { ++loop().pump_depth; }
  ~PumpDepth() { --loop().pump_depth; }
  PumpDepth(const PumpDepth&) = delete;
  PumpDepth& operator=(const PumpDepth&) = delete;
};

// Messages posted while the pump runs wait for the next one, and so do timers' messages: each
// due timer fires at most once per call.
bool pump_engine() {
  Loop& l = loop();
  std::uint64_t round = ++l.pump_round;
  run_epoll(0);
  std::uint64_t limit = l.posted;
  Message m;
  while (take_queued(m, limit)) dispatch_message(m);
  if (l.quit_pending) return false;  // left pending for the loop that owns it
  while (Timer* t = due_timer(round)) {
    t->pump_round = round;
    dispatch_message(fire(*t));
    if (l.quit_pending) return false;
  }
  return true;
}
}  // namespace

bool pump_messages() {
  Loop& l = loop();
  if (l.pump_depth >= kMaxPumpDepth) return !l.quit_pending;
  PumpDepth depth;
  if (!pump_engine()) return false;
  // The GUI's events next (it may have posted the quit meanwhile).
  if (pump_hook) pump_hook();
  return !loop().quit_pending;
}

void set_pump_hook(void (*hook)()) { pump_hook = hook; }

void set_idle_hook(void (*hook)()) { idle_hook = hook; }

void loop_going_idle() {
  if (idle_hook) idle_hook();
}

void sleep_ms(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// ---- timers ----

std::uintptr_t set_timer(Hwnd window, std::uintptr_t id, unsigned ms, TimerProc procedure) {
  Loop& l = loop();
  if (window != 0 && !local(window)) return 0;
  if (window == 0 && !procedure) return 0;
  unsigned interval = std::max(ms, kMinTimerMs);
  auto existing = std::find_if(l.timers.begin(), l.timers.end(),
                               [&](const Timer& t) { return t.window == window && t.id == id; });
  if (window == 0 && existing == l.timers.end()) {
    // A thread timer: a fresh id, never one in use.
    do id = l.next_timer_id++;
    while (id == 0 || std::any_of(l.timers.begin(), l.timers.end(),
                                  [&](const Timer& t) { return t.window == 0 && t.id == id; }));
  }
  Timer t{window, id, interval, procedure, monotonic_ms() + interval, 0};
  if (existing != l.timers.end()) *existing = t;
  else l.timers.push_back(t);
  if (window != 0) return id != 0 ? id : 1;
  return id;
}

bool kill_timer(Hwnd window, std::uintptr_t id) {
  return std::erase_if(loop().timers, [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
}

// ---- GUI integration ----

int loop_descriptor() { return loop().epoll_fd; }

int next_timeout_ms() {
  Loop& l = loop();
  if (!l.queue.empty() || l.quit_pending) return 0;
  return timer_wait_ms();
}

// ---- inside the platform layer ----

namespace detail {

bool loop_watch(int fd, std::uint32_t epoll_events, FdHandler handler, void* context) {
  Loop& l = loop();
  if (fd < 0 || !handler || l.epoll_fd < 0) return false;
  if (static_cast<std::size_t>(fd) >= l.watches.size()) l.watches.resize(static_cast<std::size_t>(fd) + 1);
  Watch& w = l.watches[static_cast<std::size_t>(fd)];
  std::uint32_t generation = w.generation + 1;
  epoll_event ev{};
  ev.events = epoll_events;
  ev.data.u64 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) |
                (static_cast<std::uint64_t>(generation) << 32);
  int rc = ::epoll_ctl(l.epoll_fd, w.active ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  if (rc == -1 && errno == EEXIST) rc = ::epoll_ctl(l.epoll_fd, EPOLL_CTL_MOD, fd, &ev);
  else if (rc == -1 && errno == ENOENT) rc = ::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  w.generation = generation;
  w.active = rc == 0;
  w.handler = handler;
  w.context = context;
  return w.active;
}

void loop_unwatch(int fd) {
  Loop& l = loop();
  if (fd < 0 || static_cast<std::size_t>(fd) >= l.watches.size()) return;
  Watch& w = l.watches[static_cast<std::size_t>(fd)];
  if (!w.active) return;
  ::epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly if fd is closed already
  w.active = false;
  ++w.generation;  // events of this watch still in a batch being handled are dropped
}

bool post_tagged(Hwnd window, unsigned message, WParam wparam, LParam lparam, std::uint64_t tag) {
  return enqueue(window, message, wparam, lparam, tag, true);
}

void set_tag_check(TagCheck check) { loop().tag_check = check; }

void poll_descriptors_now() { run_epoll(0); }

void set_remote_hooks(const RemoteHooks& hooks) { loop().hooks = hooks; }

Hwnd allocate_handle() { return loop().next_handle++; }

}  // namespace detail
}  // namespace qp

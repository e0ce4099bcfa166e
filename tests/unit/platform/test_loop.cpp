// The message loop: windows, the queue, quit, re-entrant dispatch and timers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/loop_internal.h"
#include "platform/socket.h"
#include "platform/window.h"

namespace qp {
namespace {

struct Seen {
  Hwnd window;
  unsigned message;
  WParam wparam;
  LParam lparam;
  int depth;  // dispatch nesting when it arrived
};

std::vector<Seen> seen;
std::function<LResult(Hwnd, unsigned, WParam, LParam)> on_message;
int depth = 0;

LResult recorder(Hwnd w, unsigned m, WParam wp, LParam lp) {
  ++depth;
  seen.push_back(Seen{w, m, wp, lp, depth});
  LResult r = on_message ? on_message(w, m, wp, lp) : 0;
  if (!on_message && m != WM_CREATE && m != WM_DESTROY) r = default_window_proc(w, m, wp, lp);
  --depth;
  return r;
}

// Messages of one kind that reached a window, in order.
std::vector<Seen> of(unsigned message) {
  std::vector<Seen> out;
  for (const Seen& s : seen)
    if (s.message == message) out.push_back(s);
  return out;
}

// True when a quit waits. Pumps twice: a pump must leave the quit for the loop, and a blocking
// get_message after a lost quit would wait for ever.
bool quit_waits() { return !pump_messages() && !pump_messages(); }

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_class("looptest", recorder);  // false after the first test: already there
    seen.clear();
    on_message = nullptr;
    depth = 0;
    test_clock::reset();
  }
  void TearDown() override {
    on_message = nullptr;
    for (Hwnd w : made)
      if (is_window(w)) destroy_window(w);
    // Leave no quit behind for the next test.
    if (quit_waits()) {
      Message m;
      get_message(m);
    }
    test_clock::reset();
  }
  Hwnd make(Hwnd parent = 0, const char* title = "") {
    Hwnd w = create_window("looptest", parent, title);
    made.push_back(w);
    return w;
  }
  std::vector<Hwnd> made;
};

TEST_F(LoopTest, PostIsFifoAndSendCallsAtOnce) {
  Hwnd w = make();
  seen.clear();
  for (unsigned i = 0; i < 5; ++i) EXPECT_TRUE(post_message(w, WM_USER + i, i, -static_cast<LParam>(i)));
  EXPECT_EQ(send_message(w, WM_SETTEXT, 0, reinterpret_cast<LParam>("now")), 1);
  ASSERT_EQ(seen.size(), 1u);  // the send ran before any post
  EXPECT_EQ(seen[0].message, WM_SETTEXT);
  EXPECT_TRUE(pump_messages());
  ASSERT_EQ(seen.size(), 6u);
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i + 1].message, WM_USER + i);
    EXPECT_EQ(seen[i + 1].wparam, i);
    EXPECT_EQ(seen[i + 1].lparam, -static_cast<LParam>(i));
  }
  EXPECT_FALSE(post_message(0, WM_USER, 0, 0));
  EXPECT_FALSE(post_message(987654321, WM_USER, 0, 0));
  EXPECT_EQ(send_message(987654321, WM_USER, 0, 0), 0);
}

TEST_F(LoopTest, CreateSendsWmCreateAndMinusOneRefuses) {
  Hwnd a = make(0, "first");
  ASSERT_NE(a, 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, WM_CREATE);
  EXPECT_EQ(seen[0].window, a);
  EXPECT_EQ(class_of(a), "looptest");
  EXPECT_EQ(window_text(a), "first");

  on_message = [](Hwnd, unsigned m, WParam, LParam) -> LResult { return m == WM_CREATE ? -1 : 0; };
  seen.clear();
  Hwnd refused = create_window("looptest", 0, "no");
  EXPECT_EQ(refused, 0u);
  ASSERT_EQ(seen.size(), 2u);  // WM_CREATE, then the WM_DESTROY of the refused window
  EXPECT_EQ(seen[1].message, WM_DESTROY);
  EXPECT_FALSE(is_window(seen[0].window));
  on_message = nullptr;

  EXPECT_EQ(create_window("no such class", 0, ""), 0u);
  EXPECT_EQ(create_window("looptest", 987654321, ""), 0u);  // parent does not exist
  // Handles are never reused.
  Hwnd b = make();
  EXPECT_GT(b, seen[0].window);
}

TEST_F(LoopTest, ClassesAreCaseInsensitiveAndStayWhileInUse) {
  EXPECT_FALSE(register_class("LOOPTEST", recorder));
  EXPECT_FALSE(register_class("", recorder));
  EXPECT_TRUE(register_class("loop-temp", recorder));
  Hwnd w = create_window("Loop-Temp", 0, "");
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(unregister_class("loop-temp"));
  destroy_window(w);
  EXPECT_TRUE(unregister_class("loop-temp"));
  EXPECT_EQ(create_window("loop-temp", 0, ""), 0u);
}

TEST_F(LoopTest, DestroyGoesChildrenFirstAndDropsTheirMessages) {
  Hwnd a = make(0, "a");
  Hwnd b = make(a, "b");
  Hwnd c = make(b, "c");
  Hwnd d = make(a, "d");
  EXPECT_EQ(parent_window(c), b);
  EXPECT_EQ(parent_window(a), 0u);
  set_timer(c, 1, 50);
  post_message(b, WM_USER, 1, 0);
  post_message(d, WM_USER, 2, 0);
  Hwnd other = make(0, "other");
  post_message(other, WM_USER, 3, 0);
  seen.clear();

  // A WM_DESTROY handler finds its children gone already and its parent still there.
  std::vector<std::pair<Hwnd, bool>> parent_alive;
  on_message = [&](Hwnd w, unsigned m, WParam, LParam) -> LResult {
    if (m == WM_DESTROY) parent_alive.emplace_back(w, parent_window(w) == 0 || is_window(parent_window(w)));
    if (m == WM_DESTROY && w == a) {
      EXPECT_FALSE(is_window(b));
    }
    return 0;
  };
  EXPECT_TRUE(destroy_window(a));
  on_message = nullptr;
  std::vector<Hwnd> order;
  for (const Seen& s : of(WM_DESTROY)) order.push_back(s.window);
  EXPECT_EQ(order, (std::vector<Hwnd>{c, b, d, a}));
  for (auto& [w, alive] : parent_alive) EXPECT_TRUE(alive) << w;
  for (Hwnd w : {a, b, c, d}) EXPECT_FALSE(is_window(w));
  EXPECT_FALSE(destroy_window(a));

  EXPECT_FALSE(post_message(b, WM_USER, 4, 0));
  seen.clear();
  test_clock::advance(1000);
  pump_messages();
  ASSERT_EQ(seen.size(), 1u);  // only the other window's message; no timer of c
  EXPECT_EQ(seen[0].window, other);
  EXPECT_EQ(seen[0].wparam, 3u);
}

TEST_F(LoopTest, DefaultProcKeepsTheWindowText) {
  Hwnd w = make(0, "start");
  EXPECT_TRUE(set_window_text(w, "hello world"));
  EXPECT_EQ(window_text(w), "hello world");
  struct Case {
    WParam size;
    LResult length;
    std::string text;
  };
  for (const Case& c : {Case{64, 11, "hello world"}, Case{6, 5, "hello"}, Case{1, 0, ""}}) {
    char buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(send_message(w, WM_GETTEXT, c.size, reinterpret_cast<LParam>(buffer)), c.length);
    EXPECT_EQ(std::string(buffer), c.text);
    if (c.size < sizeof buffer) {
      EXPECT_EQ(buffer[c.size], 'x');  // nothing written past the size
    }
  }
  EXPECT_EQ(send_message(w, WM_GETTEXT, 0, 0), 0);
  set_window_data(w, 42);
  EXPECT_EQ(window_data(w), 42);
  // An unhandled WM_CLOSE destroys the window, as on Windows.
  send_message(w, WM_CLOSE, 0, 0);
  EXPECT_FALSE(is_window(w));
}

TEST_F(LoopTest, FindWindowByClassAndTitle) {
  Hwnd a = make(0, "Alpha");
  Hwnd b = make(0, "Beta");
  Hwnd child = make(a, "Gamma");
  EXPECT_EQ(find_window("looptest", "beta"), b);
  EXPECT_EQ(find_window("LOOPTEST", "alpha"), a);
  EXPECT_EQ(find_window("looptest", ""), a);
  EXPECT_EQ(find_window("", "Beta"), b);
  EXPECT_EQ(find_window(nullptr, nullptr), a);
  EXPECT_EQ(find_window("looptest", "Gamma"), 0u);  // children are not top-level
  EXPECT_EQ(find_window("nothing", ""), 0u);
  auto tops = top_level_windows();
  auto ia = std::find(tops.begin(), tops.end(), a);
  auto ib = std::find(tops.begin(), tops.end(), b);
  ASSERT_NE(ia, tops.end());
  ASSERT_NE(ib, tops.end());
  EXPECT_LT(ia, ib);
  EXPECT_EQ(std::find(tops.begin(), tops.end(), child), tops.end());
}

TEST_F(LoopTest, QuitComesOnlyWhenNothingElseWaits) {
  Hwnd w = make();
  seen.clear();
  post_message(w, WM_USER, 1, 0);
  post_quit_message(7);
  post_message(w, WM_USER, 2, 0);
  Message m;
  ASSERT_TRUE(get_message(m));
  EXPECT_EQ(m.wparam, 1u);
  // A message posted while handling still comes before the quit.
  on_message = [&](Hwnd, unsigned, WParam wp, LParam) -> LResult {
    if (wp == 1) post_message(w, WM_USER, 3, 0);
    return 0;
  };
  dispatch_message(m);
  ASSERT_TRUE(get_message(m));
  EXPECT_EQ(m.wparam, 2u);
  ASSERT_TRUE(get_message(m));
  EXPECT_EQ(m.wparam, 3u);
  ASSERT_TRUE(quit_waits());
  EXPECT_FALSE(get_message(m));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(quit_code(), 7);
  // Taken once: the loop has nothing now.
  EXPECT_TRUE(pump_messages());
}

// The wparams of the WM_USER messages seen, in order.
std::vector<WParam> user_order() {
  std::vector<WParam> out;
  for (const Seen& s : of(WM_USER)) out.push_back(s.wparam);
  return out;
}

TEST_F(LoopTest, PumpTakesWhatWaitedWhenItBeganAndKeepsTheQuit) {
  Hwnd w = make();
  seen.clear();
  // Handlers that always post another, as a busy proxy's do: still every pump returns.
  on_message = [&](Hwnd, unsigned, WParam wp, LParam) -> LResult {
    post_message(w, WM_USER, wp + 1, 0);
    return 0;
  };
  post_message(w, WM_USER, 0, 0);
  post_message(w, WM_USER, 100, 0);
  EXPECT_TRUE(pump_messages());
  EXPECT_EQ(user_order(), (std::vector<WParam>{0, 100}));
  EXPECT_TRUE(pump_messages());
  EXPECT_EQ(user_order(), (std::vector<WParam>{0, 100, 1, 101}));
  // The quit comes after what is queued; a pump meeting it leaves it for the loop.
  on_message = nullptr;
  post_quit_message(3);
  EXPECT_FALSE(pump_messages());
  EXPECT_EQ(user_order(), (std::vector<WParam>{0, 100, 1, 101, 2, 102}));
  ASSERT_TRUE(quit_waits());  // still pending
  EXPECT_EQ(run_message_loop(), 3);
}

TEST_F(LoopTest, PumpsInsideHandlersStayShallow) {
  // Every handler pumps, as the relay's close handler does, with thousands queued.
  Hwnd w = make();
  seen.clear();
  constexpr int kQueued = 10000;
  on_message = [&](Hwnd, unsigned m, WParam, LParam) -> LResult {
    if (m == WM_USER) pump_messages();
    return 0;
  };
  for (int i = 0; i < kQueued; ++i) post_message(w, WM_USER, static_cast<WParam>(i), 0);
  EXPECT_TRUE(pump_messages());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kQueued));  // all of them, in order
  int deepest = 0;
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].wparam, static_cast<WParam>(i));
    deepest = std::max(deepest, seen[static_cast<std::size_t>(i)].depth);
  }
  EXPECT_GT(deepest, 1);   // they did nest
  EXPECT_LE(deepest, 17);  // no deeper than the pumps' bound and the handler at its bottom
}

TEST_F(LoopTest, DispatchIsReentrantThroughPump) {
  Hwnd w = make();
  seen.clear();
  bool inner_result = true;
  on_message = [&](Hwnd, unsigned, WParam wp, LParam) -> LResult {
    if (wp == 1) {
      post_message(w, WM_USER, 3, 0);
      inner_result = pump_messages();  // runs 2 and 3 inside this handler
    }
    if (wp == 3) post_quit_message(9);
    return 0;
  };
  post_message(w, WM_USER, 1, 0);
  post_message(w, WM_USER, 2, 0);
  ASSERT_FALSE(pump_messages());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].wparam, 1u);
  EXPECT_EQ(seen[0].depth, 1);
  EXPECT_EQ(seen[1].wparam, 2u);
  EXPECT_EQ(seen[1].depth, 2);
  EXPECT_EQ(seen[2].wparam, 3u);
  EXPECT_EQ(seen[2].depth, 2);
  EXPECT_FALSE(inner_result);  // the inner pump met the quit and left it for the outer loop
  ASSERT_TRUE(quit_waits());
  Message m;
  EXPECT_FALSE(get_message(m));
  EXPECT_EQ(quit_code(), 9);
}

TEST_F(LoopTest, TaggedMessagesAreCheckedJustBeforeDispatch) {
  Hwnd w = make();
  seen.clear();
  static std::uint64_t current = 0;
  detail::set_tag_check([](const Message&, std::uint64_t tag) { return tag == current; });
  current = 1;
  detail::post_tagged(w, WM_USER, 1, 0, 1);
  detail::post_tagged(w, WM_USER, 2, 0, 2);
  post_message(w, WM_USER, 3, 0);  // untagged: never checked
  current = 2;                     // the first one went stale after it was queued
  pump_messages();
  detail::set_tag_check(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].wparam, 2u);
  EXPECT_EQ(seen[1].wparam, 3u);
}

TEST_F(LoopTest, TimersFireOnTheTestClock) {
  test_clock::freeze(true);
  Hwnd w = make();
  seen.clear();
  EXPECT_EQ(set_timer(w, 7, 100), 7u);
  EXPECT_EQ(next_timeout_ms(), 100);
  pump_messages();
  test_clock::advance(99);
  EXPECT_EQ(next_timeout_ms(), 1);
  pump_messages();
  EXPECT_TRUE(of(WM_TIMER).empty());
  test_clock::advance(1);
  EXPECT_EQ(next_timeout_ms(), 0);
  pump_messages();
  ASSERT_EQ(of(WM_TIMER).size(), 1u);
  EXPECT_EQ(of(WM_TIMER)[0].wparam, 7u);
  EXPECT_EQ(of(WM_TIMER)[0].lparam, 0);
  EXPECT_EQ(of(WM_TIMER)[0].window, w);

  // Same window and id replaces: only the new interval counts.
  seen.clear();
  set_timer(w, 7, 300);
  test_clock::advance(100);
  pump_messages();
  EXPECT_TRUE(of(WM_TIMER).empty());
  test_clock::advance(200);
  pump_messages();
  EXPECT_EQ(of(WM_TIMER).size(), 1u);

  EXPECT_TRUE(kill_timer(w, 7));
  EXPECT_FALSE(kill_timer(w, 7));
  EXPECT_EQ(next_timeout_ms(), -1);
  seen.clear();
  test_clock::advance(1000);
  pump_messages();
  EXPECT_TRUE(of(WM_TIMER).empty());
  EXPECT_EQ(set_timer(987654321, 1, 10), 0u);  // no such window
}

TEST_F(LoopTest, WmTimerNeverPilesUp) {
  test_clock::freeze(true);
  Hwnd w = make();
  set_timer(w, 1, 100);
  seen.clear();
  // A handler that takes ten intervals.
  on_message = [](Hwnd, unsigned m, WParam, LParam) -> LResult {
    if (m == WM_TIMER) test_clock::advance(1000);
    return 0;
  };
  test_clock::advance(100);
  pump_messages();
  EXPECT_EQ(of(WM_TIMER).size(), 1u);  // once per pump call, though due again at once
  on_message = nullptr;
  pump_messages();
  EXPECT_EQ(of(WM_TIMER).size(), 2u);  // one, not ten
  pump_messages();
  EXPECT_EQ(of(WM_TIMER).size(), 2u);  // next due is a full interval after that one
  test_clock::advance(5000);
  pump_messages();
  EXPECT_EQ(of(WM_TIMER).size(), 3u);
}

TEST_F(LoopTest, WmTimerComesAfterWhatThePumpTookFromTheQueue) {
  test_clock::freeze(true);
  Hwnd w = make();
  set_timer(w, 1, 50);
  test_clock::advance(50);
  seen.clear();
  on_message = [&](Hwnd, unsigned m, WParam wp, LParam) -> LResult {
    if (m == WM_USER && wp == 1) post_message(w, WM_USER, 3, 0);
    if (m == WM_TIMER) post_message(w, WM_USER, 4, 0);
    return 0;
  };
  post_message(w, WM_USER, 1, 0);
  post_message(w, WM_USER, 2, 0);
  auto order = [] {
    std::vector<std::string> out;
    for (const Seen& s : seen) out.push_back(s.message == WM_TIMER ? "T" : std::to_string(s.wparam));
    return out;
  };
  pump_messages();
  EXPECT_EQ(order(), (std::vector<std::string>{"1", "2", "T"}));
  pump_messages();
  EXPECT_EQ(order(), (std::vector<std::string>{"1", "2", "T", "3", "4"}));

  // However busy the queue stays, a due timer fires in the pump: it cannot starve.
  seen.clear();
  on_message = [&](Hwnd, unsigned m, WParam wp, LParam) -> LResult {
    if (m == WM_USER) post_message(w, WM_USER, wp + 1, 0);
    return 0;
  };
  post_message(w, WM_USER, 10, 0);
  for (int i = 0; i < 3; ++i) {
    test_clock::advance(50);
    pump_messages();
  }
  EXPECT_EQ(of(WM_TIMER).size(), 3u);
  EXPECT_EQ(user_order(), (std::vector<WParam>{10, 11, 12}));
  on_message = nullptr;
  pump_messages();

  // The blocking loop gives a timer only when the queue is empty, and lets the descriptors
  // speak before a due timer: a lookup answer (it comes back through a descriptor) waits there
  // when the queue runs dry.
  seen.clear();
  test_clock::advance(50);
  post_message(w, WM_USER, 2, 0);
  unsigned char entry[64];
  LookupHandle lookup = async_get_host_by_name(w, WM_USER + 1, "127.0.0.1", entry, sizeof entry);
  ASSERT_NE(lookup, 0u);
  Message m;
  ASSERT_TRUE(get_message(m));
  EXPECT_EQ(m.message, WM_USER);
  ASSERT_TRUE(get_message(m));
  EXPECT_EQ(m.message, WM_USER + 1u);
  EXPECT_EQ(m.wparam, lookup);
  ASSERT_TRUE(get_message(m));
  EXPECT_EQ(m.message, WM_TIMER);
}

// Two descriptors ready in one round; the first one's handler pumps, and the round inside that
// pump sees the second one's readiness change. The change is newer than what the outer round
// read: the second handler must not run again afterwards with the older report.
struct Readiness {
  int first[2] = {-1, -1};   // pipes: read end [0]
  int second[2] = {-1, -1};
  std::vector<std::pair<int, std::uint32_t>> reports;  // (which, epoll bits), in order
};
Readiness* readiness = nullptr;

void on_first(int fd, std::uint32_t events, void*) {
  readiness->reports.emplace_back(1, events);
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  close(readiness->second[1]);  // the second one's peer goes: it reads as hung up from now on
  readiness->second[1] = -1;
  detail::poll_descriptors_now();  // the handler pumps
}

void on_second(int, std::uint32_t events, void*) { readiness->reports.emplace_back(2, events); }

TEST_F(LoopTest, LaterReadinessWinsOverAnEarlierReportOfTheSameRound) {
  Readiness r;
  readiness = &r;
  ASSERT_EQ(pipe2(r.first, O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(r.second, O_NONBLOCK), 0);
  ASSERT_TRUE(detail::loop_watch(r.first[0], EPOLLIN | EPOLLET, on_first, nullptr));
  ASSERT_TRUE(detail::loop_watch(r.second[0], EPOLLIN | EPOLLET, on_second, nullptr));
  // Ready in this order, so one round reports them in this order.
  ASSERT_EQ(write(r.first[1], "a", 1), 1);
  ASSERT_EQ(write(r.second[1], "b", 1), 1);
  detail::poll_descriptors_now();
  ASSERT_FALSE(r.reports.empty());
  ASSERT_EQ(r.reports.front().first, 1) << "the round reported them in another order";
  // The second descriptor: reported once, by the inner round, hung up.
  std::vector<std::uint32_t> second;
  for (const auto& [which, events] : r.reports)
    if (which == 2) second.push_back(events);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0] & EPOLLHUP);
  detail::loop_unwatch(r.first[0]);
  detail::loop_unwatch(r.second[0]);
  for (int fd : {r.first[0], r.first[1], r.second[0]}) close(fd);
  readiness = nullptr;
}

void thread_timer(Hwnd w, unsigned m, std::uintptr_t id, std::uint32_t tick) {
  seen.push_back(Seen{w, m, id, static_cast<LParam>(tick), 0});
}

TEST_F(LoopTest, TimerProceduresGetWindowIdAndTick) {
  test_clock::freeze(true);
  test_clock::set_tick(0xFFFFFF00u);  // near the wrap
  Hwnd w = make();
  std::uintptr_t a = set_timer(0, 0, 20, thread_timer);
  std::uintptr_t b = set_timer(0, 0, 20, thread_timer);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(set_timer(0, 0, 20), 0u);  // window 0 needs a procedure
  EXPECT_EQ(set_timer(w, 5, 40, thread_timer), 5u);
  seen.clear();
  test_clock::advance(40);
  pump_messages();
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::pair<Hwnd, std::uintptr_t>> fired;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.message, WM_TIMER);
    EXPECT_EQ(static_cast<std::uint32_t>(s.lparam), tick_count());
    fired.emplace(s.window, s.wparam);
  }
  EXPECT_EQ(fired, (std::set<std::pair<Hwnd, std::uintptr_t>>{{0, a}, {0, b}, {w, 5}}));
  kill_timer(0, a);
  kill_timer(0, b);
}

TEST_F(LoopTest, BlockingLoopWaitsForRealTimers) {
  Hwnd w = make();
  int ticks = 0;
  on_message = [&](Hwnd, unsigned m, WParam, LParam) -> LResult {
    if (m == WM_TIMER && ++ticks == 3) {
      kill_timer(w, 1);
      post_quit_message(ticks);
    }
    return 0;
  };
  set_timer(w, 1, 10);
  EXPECT_EQ(run_message_loop(), 3);
}

TEST_F(LoopTest, NextTimeoutIsZeroWhileWorkWaits) {
  Hwnd w = make();
  EXPECT_EQ(next_timeout_ms(), -1);
  post_message(w, WM_USER, 0, 0);
  EXPECT_EQ(next_timeout_ms(), 0);
  pump_messages();
  EXPECT_EQ(next_timeout_ms(), -1);
  EXPECT_GE(loop_descriptor(), 3);
}

}  // namespace
}  // namespace qp

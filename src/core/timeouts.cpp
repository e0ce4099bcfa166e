// The time-out wheel: one slot per second for WHEEL_SECONDS seconds, each an intrusive list. A
// time-out due further ahead sits in the slot of its second modulo the wheel and is passed over
// until its lap comes, so arming and stopping are O(1) and each tick looks only at the slots of
// the seconds that have passed. One thread timer ticks once a second while anything is armed.
#include "core/timeouts.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/settings.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace qp {

namespace {

constexpr std::uint64_t WHEEL_SECONDS = 64;

std::array<Timeout*, WHEEL_SECONDS> slots{};
std::uint64_t next_second = 0;  // the slots before this second's have been looked at
std::size_t armed = 0;          // in the wheel or about to be called
std::uintptr_t tick_timer = 0;
bool ticking = false;

void link_into(Timeout*& head, Timeout& t) {
  t.next = head;
  if (head) head->link = &t.next;
  head = &t;
  t.link = &head;
}

void unlink(Timeout& t) {
  *t.link = t.next;
  if (t.next) t.next->link = t.link;
  t.next = nullptr;
  t.link = nullptr;
}

// The slot a moment goes into: its second's, or for a moment in a second already looked at,
// the slot the next tick looks at first.
std::uint64_t slot_second(std::uint64_t due_ms) { return std::max(due_ms / TIMEOUT_RESOLUTION_MS, next_second); }

void on_tick(Hwnd, unsigned, std::uintptr_t, std::uint32_t);

// With nothing armed every slot is empty: the wheel starts from this second, and its timer
// from now (the same timer, if it still runs).
void start_ticking() {
  if (armed == 0) {
    next_second = monotonic_ms() / TIMEOUT_RESOLUTION_MS;
    tick_timer = set_timer(0, tick_timer, TIMEOUT_RESOLUTION_MS, on_tick);
  } else if (tick_timer == 0) {
    tick_timer = set_timer(0, 0, TIMEOUT_RESOLUTION_MS, on_tick);
  }
}

// The clock never goes back, except when a test sets it back: then every time-out is put into
// the slot of its second again, counted from now.
void follow_clock_back(std::uint64_t now) {
  std::uint64_t now_second = now / TIMEOUT_RESOLUTION_MS;
  if (now_second >= next_second) return;
  Timeout* all = nullptr;
  for (Timeout*& head : slots)
    while (Timeout* t = head) {
      unlink(*t);
      link_into(all, *t);
    }
  next_second = now_second;
  while (Timeout* t = all) {
    unlink(*t);
    link_into(slots[slot_second(t->due_ms) % WHEEL_SECONDS], *t);
  }
  if (tick_timer != 0) tick_timer = set_timer(0, tick_timer, TIMEOUT_RESOLUTION_MS, on_tick);
}

void on_tick(Hwnd, unsigned, std::uintptr_t, std::uint32_t) {
  // A handler that pumps may meet this timer again: the outer tick goes on with the rest.
  if (ticking) return;
  ticking = true;
  std::uint64_t now = monotonic_ms();
  follow_clock_back(now);
  std::uint64_t now_second = now / TIMEOUT_RESOLUTION_MS;
  // What is due goes onto a list of its own first: the handlers may arm and stop time-outs,
  // this one's neighbours included, and a time-out they stop leaves this list too.
  Timeout* expired = nullptr;
  // The seconds since the last tick, each slot once at most. The current second's slot is
  // looked at again in the next tick, for what is due later in this second.
  std::uint64_t seconds = std::min(now_second - next_second + 1, WHEEL_SECONDS);
  for (std::uint64_t i = 0; i < seconds; ++i) {
    Timeout*& head = slots[(next_second + i) % WHEEL_SECONDS];
    for (Timeout* t = head; t;) {
      Timeout* next = t->next;
      if (t->due_ms <= now) {
        unlink(*t);
        link_into(expired, *t);
      }
      t = next;
    }
  }
  next_second = now_second;
  while (Timeout* t = expired) {
    unlink(*t);
    --armed;
    t->handler(t);
  }
  ticking = false;
  if (armed == 0 && tick_timer != 0) {
    kill_timer(0, tick_timer);
    tick_timer = 0;
  }
}

}  // namespace

std::uint32_t wait_limit_ms(Wait wait) {
  const WaitSetting& setting = WAIT_SETTINGS[static_cast<int>(wait)];
  int seconds = read_int(TIMEOUTS_SECTION, setting.key, setting.default_seconds);
  if (seconds <= 0) seconds = setting.default_seconds;
  if (seconds > MAX_WAIT_SECONDS) seconds = MAX_WAIT_SECONDS;
  return static_cast<std::uint32_t>(seconds) * 1000u;
}

std::uint32_t shortest_wait_ms() {
  std::uint32_t shortest = wait_limit_ms(Wait::request);
  for (int w = 1; w < WAIT_KINDS; ++w) shortest = std::min(shortest, wait_limit_ms(static_cast<Wait>(w)));
  return shortest;
}

void arm_timeout(Timeout& t, std::uint64_t due_ms) {
  if (t.link) {
    unlink(t);
  } else {
    start_ticking();
    ++armed;
  }
  follow_clock_back(monotonic_ms());
  t.due_ms = due_ms;
  link_into(slots[slot_second(due_ms) % WHEEL_SECONDS], t);
}

void stop_timeout(Timeout& t) {
  if (!t.link) return;
  unlink(t);
  --armed;
}

bool timeout_armed(const Timeout& t) { return t.link != nullptr; }

void start_wait_clock(WaitClock& clock, void* owner, TimeoutHandler handler) {
  std::uint64_t now = monotonic_ms();
  clock.began_ms = clock.moved_ms = now;
  clock.timeout.owner = owner;
  clock.timeout.handler = handler;
  arm_timeout(clock.timeout, now + shortest_wait_ms());
}

void restart_wait_clock(WaitClock& clock, const CurrentWait& current) {
  std::uint64_t now = monotonic_ms();
  clock.began_ms = clock.moved_ms = now;
  if (!current.timed) return;
  std::uint64_t due = now + wait_limit_ms(current.wait);
  if (!timeout_armed(clock.timeout) || due < clock.timeout.due_ms) arm_timeout(clock.timeout, due);
}

bool wait_ran_out(WaitClock& clock, const CurrentWait& current) {
  // A record that waits for something untimed (a dial, another part's own watch) may move on to
  // a timed wait without a step that says so: it is looked at again.
  if (!current.timed) {
    arm_timeout(clock.timeout, monotonic_ms() + shortest_wait_ms());
    return false;
  }
  std::uint64_t since = current.from_beginning ? clock.began_ms : clock.moved_ms;
  std::uint64_t due = since + wait_limit_ms(current.wait);
  if (due <= monotonic_ms()) return true;
  arm_timeout(clock.timeout, due);
  return false;
}

void note_moved(WaitClock& clock) { clock.moved_ms = monotonic_ms(); }

std::size_t armed_timeouts() { return armed; }

}  // namespace qp

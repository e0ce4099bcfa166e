/*
 * Gives monotonic and wall time from the system clocks, with a shift that tests can change.
 * Readings pass through mono_now() or wall_now_ms(), which return a frozen value or the real clock
 * plus an offset, and the public functions convert them. The test_clock functions act only through
 * the shared atomics.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>

namespace qp {
namespace {

// Offsets and the frozen readings live in atomics: a test may move the clock while the engine
// runs, and readings must never tear.
std::atomic<bool> frozen{false};
std::atomic<std::int64_t> frozen_mono_ms{0};
std::atomic<std::int64_t> frozen_wall_ms{0};
std::atomic<std::int64_t> mono_offset_ms{0};
std::atomic<std::int64_t> wall_offset_ms{0};
std::atomic<std::uint32_t> tick_offset{0};

std::int64_t read_clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t mono_now() {
  if (frozen.load(std::memory_order_relaxed)) return frozen_mono_ms.load(std::memory_order_relaxed);
  return read_clock_ms(CLOCK_MONOTONIC) + mono_offset_ms.load(std::memory_order_relaxed);
}

std::int64_t wall_now_ms() {
  if (frozen.load(std::memory_order_relaxed)) return frozen_wall_ms.load(std::memory_order_relaxed);
  return read_clock_ms(CLOCK_REALTIME) + wall_offset_ms.load(std::memory_order_relaxed);
}

}  // namespace

std::uint64_t monotonic_ms() { return static_cast<std::uint64_t>(mono_now()); }

std::uint32_t tick_count() {
  // The sum wraps modulo 2^32: with no offset, a reading of 2^32 + 5 ms gives tick 5.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(mono_now())) + tick_offset.load(std::memory_order_relaxed);
}

std::time_t wall_time() {
  std::int64_t ms = wall_now_ms();
  // Rounds down before 1970 as well: -1 ms gives -1 and -1000 ms also gives -1, where plain
  // division would turn -1 ms into 0.
  return static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

std::tm local_time() {
  std::time_t t = wall_time();
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

namespace test_clock {

void freeze(bool on) {
  // Without this a repeated freeze(false) would rebuild the offsets from old frozen readings.
  if (on == frozen.load()) return;
  if (on) {
    // Read while `frozen` is still false, so these are the running clocks' values.
    frozen_mono_ms.store(mono_now());
    frozen_wall_ms.store(wall_now_ms());
    frozen.store(true);
  } else {
    // Resume from the frozen readings, so neither clock steps back.
    mono_offset_ms.store(frozen_mono_ms.load() - read_clock_ms(CLOCK_MONOTONIC));
    wall_offset_ms.store(frozen_wall_ms.load() - read_clock_ms(CLOCK_REALTIME));
    frozen.store(false);
  }
}

void advance(std::uint64_t ms) {
  auto d = static_cast<std::int64_t>(ms);
  if (frozen.load()) {
    frozen_mono_ms.fetch_add(d);
    frozen_wall_ms.fetch_add(d);
  } else {
    mono_offset_ms.fetch_add(d);
    wall_offset_ms.fetch_add(d);
  }
}

void set_tick(std::uint32_t tick) {
  // The subtraction may wrap, and tick_count() wraps it back: for tick 5 at a reading of 20 the
  // offset is 2^32 - 15, and 20 plus that is 5.
  tick_offset.store(tick - static_cast<std::uint32_t>(static_cast<std::uint64_t>(mono_now())));
}

void set_wall(std::time_t t) {
  std::int64_t target = static_cast<std::int64_t>(t) * 1000;
  if (frozen.load()) frozen_wall_ms.store(target);
  else wall_offset_ms.store(target - read_clock_ms(CLOCK_REALTIME));
}

void reset() {
  frozen.store(false);
  mono_offset_ms.store(0);
  wall_offset_ms.store(0);
  tick_offset.store(0);
}

}  // namespace test_clock
}  // namespace qp

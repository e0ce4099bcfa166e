#include "platform/clock.h"

#include <time.h>

#include <atomic>

namespace qp {
namespace {

// Offsets and the frozen reading live in atomics: resolver threads never read the clock, but
// a test may move it while the engine runs on the same thread, and tearing must not happen.
std::atomic<bool> frozen{false};
std::atomic<std::int64_t> frozen_mono_ms{0};
std::atomic<std::int64_t> mono_offset_ms{0};
std::atomic<std::int64_t> wall_offset_s{0};
std::atomic<std::int64_t> wall_offset_ms_rem{0};  // sub-second part of moves, carried in ms
std::atomic<std::uint32_t> tick_offset{0};

std::int64_t real_mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t mono_now() {
  if (frozen.load(std::memory_order_relaxed)) return frozen_mono_ms.load(std::memory_order_relaxed);
  return real_mono_ms() + mono_offset_ms.load(std::memory_order_relaxed);
}

}  // namespace

std::uint64_t monotonic_ms() { return static_cast<std::uint64_t>(mono_now()); }

std::uint32_t tick_count() {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(mono_now())) + tick_offset.load(std::memory_order_relaxed);
}

std::time_t wall_time() {
  std::time_t real = ::time(nullptr);
  return real + static_cast<std::time_t>(wall_offset_s.load(std::memory_order_relaxed) +
                                         wall_offset_ms_rem.load(std::memory_order_relaxed) / 1000);
}

std::tm local_time() {
  std::time_t t = wall_time();
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

namespace test_clock {

void freeze(bool on) {
  if (on == frozen.load()) return;
  if (on) {
    frozen_mono_ms.store(real_mono_ms() + mono_offset_ms.load());
    frozen.store(true);
  } else {
    // Resume from the frozen reading, so the clock never steps back.
    mono_offset_ms.store(frozen_mono_ms.load() - real_mono_ms());
    frozen.store(false);
  }
}

void advance(std::uint64_t ms) {
  auto d = static_cast<std::int64_t>(ms);
  if (frozen.load()) frozen_mono_ms.fetch_add(d);
  else mono_offset_ms.fetch_add(d);
  wall_offset_s.fetch_add(d / 1000);
  wall_offset_ms_rem.fetch_add(d % 1000);
}

void set_tick(std::uint32_t tick) {
  tick_offset.store(tick - static_cast<std::uint32_t>(static_cast<std::uint64_t>(mono_now())));
}

void set_wall(std::time_t t) {
  wall_offset_ms_rem.store(0);
  wall_offset_s.store(static_cast<std::int64_t>(t) - static_cast<std::int64_t>(::time(nullptr)));
}

void reset() {
  frozen.store(false);
  mono_offset_ms.store(0);
  wall_offset_s.store(0);
  wall_offset_ms_rem.store(0);
  tick_offset.store(0);
}

}  // namespace test_clock
}  // namespace qp

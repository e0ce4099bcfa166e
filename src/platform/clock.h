// One clock for the tick count, timers and the local date and time.
// Tests move it in-process so that nothing waits for minutes or depends on today's date.
#pragma once
#include <cstdint>
#include <ctime>

namespace qp {

// 32-bit milliseconds of a monotonic clock, wrapping modulo 2^32.
std::uint32_t tick_count();
// The same clock without the wrap; timers run on it.
std::uint64_t monotonic_ms();
// Seconds since 1970 and the local broken-down time of that moment.
std::time_t wall_time();
std::tm local_time();

// Test seam. Off until a test calls one of these.
namespace test_clock {
// Frozen: both clocks stand still except for advance() and set_wall(). Unfrozen: real time
// plus the offsets.
void freeze(bool frozen);
// Moves the monotonic clock and the wall clock forward together; due timers fire at the next pump.
void advance(std::uint64_t ms);
// Makes tick_count() read `tick` now (timers are not moved); for wrap tests.
void set_tick(std::uint32_t tick);
// Makes wall_time() read `t` now.
void set_wall(std::time_t t);
// Back to the real clock.
void reset();
}  // namespace test_clock

}  // namespace qp

// The inactivity countdown with the clock seam: nothing here waits.
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/status_bar.h"
#include "dialup/helper.h"
#include "dialup/inactivity.h"
#include "dialup_fixture.h"
#include "platform/window.h"

using namespace qp;
using namespace qp::testing;

namespace {

// Drives the countdown that drops the dial-up line after too long without activity, or once a tick
// finds the access times closed. Arming reads the type and the minutes from the "dialup" section,
// fills the global inactivity state and sets a timer on the hidden main window. A tick compares
// the time since the last activity with the length, then updates the status bar or hangs up. The
// tests move a frozen clock and call the tick themselves, so the window and settings must be in
// place before arming.
constexpr const char* kExpired = " Inactivity timeout expired - dropping connection";
constexpr const char* kRefused = " Dialup request refused (outside time limits)";

// Adds no WM_TIMER handling, so the countdown moves through the tests' direct calls to
// inactivity_tick.
LResult plain(Hwnd w, unsigned m, WParam wp, LParam lp) { return default_window_proc(w, m, wp, lp); }

class Countdown : public DialupFolder {
 protected:
  void SetUp() override {
    DialupFolder::SetUp();
    test_clock::freeze(true);
    test_clock::set_wall(local_moment(12, 0));
    register_class("CountdownTestMain", plain);
    runtime.hidden_main_window = create_window("CountdownTestMain", 0, "");
    ASSERT_NE(runtime.hidden_main_window, 0u);
    // The state is global, so a length or running flag left by an earlier test would carry over.
    inactivity = InactivityCountdown{};
    // A text the countdown does not write itself tells a bar that was emptied from one that was
    // left alone.
    status_bar().set_text(0, "stale");
    // hang_up looks for the helper; none can be started here, so it returns at once.
    set_helper_program(folder_.file("no-such-helper"));
    write_text("dialup", "type", "0");
    write_text("dialup", "ras", "office");
  }
  void TearDown() override {
    // Stopped while the window still exists, because the timer belongs to that window.
    stop_inactivity_countdown();
    destroy_window(runtime.hidden_main_window);
    runtime.hidden_main_window = 0;
    unregister_class("CountdownTestMain");
    set_helper_program("");
    DialupFolder::TearDown();
  }
  // Moves the tick count and the wall clock together: the countdown measures with the first, the
  // access times with the second.
  void after_ms(std::uint64_t ms) { test_clock::advance(ms); }
  const std::string& bar() const { return status_bar().text(0); }
};

// Elapsed time is cut to whole seconds and must exceed the length. At 180.999 s it counts as 180,
// leaving 00:00 on the bar; at 181 s the line is dropped.
TEST_F(Countdown, ExpiresOnTheFirstTickAfter181WholeSeconds) {
  write_text("dialup", "connectto", "3");
  arm_inactivity_countdown();
  EXPECT_EQ(inactivity.running, 1);
  EXPECT_EQ(inactivity.length, 180);

  after_ms(1000);
  inactivity_tick();
  EXPECT_EQ(bar(), "Disconnection will occur in 02:59");
  after_ms(179999);  // 180.999 s: still 00:00 and no hang-up
  inactivity_tick();
  EXPECT_EQ(bar(), "Disconnection will occur in 00:00");
  EXPECT_EQ(count_line(kExpired), 0);
  EXPECT_EQ(inactivity.running, 1);

  after_ms(1);  // 181 whole seconds
  inactivity_tick();
  EXPECT_EQ(bar(), "");
  EXPECT_EQ(count_line(kExpired), 1);
  EXPECT_EQ(category_of(kExpired), 0);
  EXPECT_EQ(inactivity.running, 0);
  EXPECT_EQ(inactivity.length, 0);
  // The helper cannot be started, so hang_up stopped before its " Disconnecting" line.
  EXPECT_EQ(count_line(" Disconnecting office "), 0);
}

TEST_F(Countdown, ElapsedTimeIsRightAcrossTheTickWrap) {
  write_text("dialup", "connectto", "3");
  // Set before arming, which takes its starting tick from here. The count wraps and ends at 5999
  // after 10000 ms, yet the unsigned 32-bit difference is still 10000, so 180 - 10 leaves 02:50.
  test_clock::set_tick(0xFFFFFFFFu - 4000u);
  arm_inactivity_countdown();
  after_ms(10000);
  EXPECT_LT(tick_count(), 10000u);  // wrapped
  inactivity_tick();
  EXPECT_EQ(bar(), "Disconnection will occur in 02:50");
  EXPECT_EQ(inactivity.running, 1);
}

// The loop covers 600 s, ten times the length, but each tick comes 1 s after the last activity and
// so shows 60 - 1.
TEST_F(Countdown, ActivityKeepsItNearItsFullLength) {
  write_text("dialup", "connectto", "1");
  arm_inactivity_countdown();
  for (int i = 0; i < 100; ++i) {
    after_ms(5000);
    note_activity();
    after_ms(1000);
    inactivity_tick();
  }
  EXPECT_EQ(bar(), "Disconnection will occur in 00:59");
  EXPECT_EQ(count_line(kExpired), 0);
  EXPECT_EQ(inactivity.running, 1);
}

TEST_F(Countdown, ZeroMinutesEmptiesTheBarAndArmsNothing) {
  write_text("dialup", "connectto", "0");
  arm_inactivity_countdown();
  EXPECT_EQ(bar(), "");
  EXPECT_EQ(inactivity.running, 0);
  EXPECT_EQ(inactivity.length, 0);
  // A tick with no length only empties the bar; the access times are not looked at.
  write_text("accesstimes", "Monday", "0");
  status_bar().set_text(0, "x");
  inactivity_tick();
  EXPECT_EQ(bar(), "");
  EXPECT_EQ(count_line(kRefused), 0);
}

// Type 1 returns without touching the bar, unlike zero minutes, which empties it. Type 2 does
// count down, but its tick leaves the bar blank.
TEST_F(Countdown, RouterTypeOneArmsNothingOtherTypesShowNoText) {
  write_text("dialup", "type", "1");
  arm_inactivity_countdown();
  EXPECT_EQ(inactivity.running, 0);
  EXPECT_EQ(bar(), "stale");
  write_text("dialup", "type", "2");
  write_text("dialup", "connectto", "2");
  arm_inactivity_countdown();
  EXPECT_EQ(inactivity.running, 1);
  after_ms(1000);
  inactivity_tick();
  EXPECT_EQ(bar(), "");
}

// If the activity time were kept, the tick would show 120 - 100 = 20 seconds instead of the full
// 02:00.
TEST_F(Countdown, ReArmingTakesTheNewLengthAndResetsTheActivityTime) {
  write_text("dialup", "connectto", "3");
  arm_inactivity_countdown();
  after_ms(100000);
  write_text("dialup", "connectto", "2");
  arm_inactivity_countdown();
  EXPECT_EQ(inactivity.length, 120);
  EXPECT_EQ(inactivity.running, 1);
  inactivity_tick();
  EXPECT_EQ(bar(), "Disconnection will occur in 02:00");
}

TEST_F(Countdown, AccessWindowEndingHangsUpWithinASecond) {
  // Thirty minutes is far beyond the 61 s that pass, so only the access window can end this
  // countdown.
  write_text("dialup", "connectto", "30");
  write_text("accesstimes", "Monday1", "08:00");
  write_text("accesstimes", "Monday2", "12:02");
  test_clock::set_wall(local_moment(12, 1));
  arm_inactivity_countdown();
  after_ms(1000);
  inactivity_tick();
  EXPECT_EQ(inactivity.running, 1);
  EXPECT_EQ(count_line(kRefused), 0);
  after_ms(60000);  // 12:02: the window has closed
  inactivity_tick();
  EXPECT_EQ(count_line(kRefused), 1);
  EXPECT_EQ(inactivity.running, 0);
  EXPECT_EQ(inactivity.length, 0);
}

TEST_F(Countdown, TimerOneOfTheHiddenMainWindowDrivesIt) {
  write_text("dialup", "connectto", "3");
  arm_inactivity_countdown();
  // The hidden main window routes WM_TIMER 1 to the tick; here the timer's existence is what
  // is checked: stopping kills it, and a second stop is harmless.
  EXPECT_TRUE(kill_timer(runtime.hidden_main_window, INACTIVITY_TIMER));
  inactivity.running = 1;
  stop_inactivity_countdown();
  EXPECT_EQ(inactivity.running, 0);
  stop_inactivity_countdown();
  EXPECT_FALSE(kill_timer(runtime.hidden_main_window, INACTIVITY_TIMER));
}

}  // namespace

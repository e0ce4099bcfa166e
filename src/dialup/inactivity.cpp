/*
 * Hangs up a dialled line left idle too long, or once the access times close. Arming sets the
 * length and starts a one-second timer; activity only moves the start time. Each tick works out
 * the time left afresh from the tick count, so late ticks cause no drift.
 */
#include "dialup/inactivity.h"

#include <cstdio>
#include <cstdlib>

#include "core/event_log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/status_bar.h"
#include "dialup/access_times.h"
#include "dialup/dialler.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace qp {

InactivityCountdown inactivity;

namespace {
constexpr unsigned kTickMs = 1000;
}

void arm_inactivity_countdown() {
  if (read_int("dialup", "type", 1) == 1) return;
  int minutes = std::atoi(read_text("dialup", "connectto", "3", 256).c_str());
  // Text that is not a number reads as 0 and so also turns the countdown off.
  if (minutes == 0) {
    status_bar().set_text(0, "");
    stop_inactivity_countdown();
    return;
  }
  inactivity.length = minutes * 60;
  inactivity.activity_time = tick_count();
  if (!inactivity.running) {
    // No message when the timer cannot be started; the flag then stays clear and the next
    // arm tries again.
    if (set_timer(runtime.hidden_main_window, INACTIVITY_TIMER, kTickMs) != 0) inactivity.running = 1;
  }
}

void note_activity() { inactivity.activity_time = tick_count(); }

void stop_inactivity_countdown() {
  if (inactivity.running) kill_timer(runtime.hidden_main_window, INACTIVITY_TIMER);
  inactivity.running = 0;
}

void inactivity_tick() {
  if (inactivity.length == 0) {
    status_bar().set_text(0, "");
    return;
  }
  // Unsigned subtraction: right across the 32-bit wrap of the tick count.
  std::uint32_t elapsed_ms = tick_count() - inactivity.activity_time;
  long long elapsed = elapsed_ms / 1000;
  // With length 180 and 125 seconds idle, 55 remain, shown as 00:55.
  long long remaining = inactivity.length - elapsed;

  if (read_int("dialup", "type", 1) != 0 || remaining < 0) {
    status_bar().set_text(0, "");
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "Disconnection will occur in %02lld:%02lld", remaining / 60, remaining % 60);
    status_bar().set_text(0, text);
  }

  // Strictly greater: length 180 shows 00:00 at 180 seconds and drops the line at 181.
  if (elapsed > inactivity.length) {
    status_list_line(" Inactivity timeout expired - dropping connection", CAT_GENERAL);
    stop_inactivity_countdown();
    // Zeroed before hanging up, so a further tick only blanks the status text.
    inactivity.length = 0;
    hang_up();
    return;
  }
  if (!access_time_check()) {
    stop_inactivity_countdown();
    inactivity.length = 0;
    hang_up();
  }
}

}  // namespace qp

#include "dialup/inactivity.h"

#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace qp {

InactivityCountdown inactivity;

void note_activity() { inactivity.activity_time = tick_count(); }

void stop_inactivity_countdown() {
  if (inactivity.running) kill_timer(runtime.hidden_main_window, INACTIVITY_TIMER);
  inactivity.running = 0;
}

}  // namespace qp

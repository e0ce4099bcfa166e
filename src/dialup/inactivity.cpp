#include "dialup/inactivity.h"

#include "core/event_log.h"
#include "core/runtime.h"
#include "platform/window.h"

namespace qp {

InactivityCountdown inactivity;

void stop_inactivity_countdown() {
  if (inactivity.running) kill_timer(runtime.hidden_main_window, INACTIVITY_TIMER);
  inactivity.running = 0;
}

// Placeholder until the countdown lands: nothing arms timer 1 yet.
void inactivity_tick() { trace_line("Inactivity countdown not present"); }

}  // namespace qp

// The inactivity countdown: its state, and the operations the rest of the engine uses.
#pragma once
#include <cstdint>

namespace qp {

struct InactivityCountdown {
  int running = 0;                  // timer 1 of the hidden main window runs
  int length = 0;                   // seconds; 0 is no countdown
  std::uint32_t activity_time = 0;  // tick count of the last activity
};
extern InactivityCountdown inactivity;

inline constexpr unsigned INACTIVITY_TIMER = 1;

// After every `line up`: arms or re-arms the countdown.
void arm_inactivity_countdown();
// Both socket windows call this on every socket notification.
void note_activity();
// Kills timer 1 of the hidden main window if it runs and clears the running flag.
void stop_inactivity_countdown();
// WM_TIMER of the hidden main window.
void inactivity_tick();

}  // namespace qp

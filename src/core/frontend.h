// What start-up and the exit steps ask of the administration interface. The interface fills
// these in; until it does, each says in the trace that it is not present and start-up goes on.
#pragma once
#include "platform/window.h"

namespace qp {

struct Frontend {
  // The setup wizard of the first run: 1 finished, 0 cancelled.
  int (*run_setup_wizard)() = nullptr;
  // The splash window; returns when it has closed.
  void (*show_splash)() = nullptr;
  // Creates the main window (owner: the hidden main window); its status list starts showing lines.
  Hwnd (*create_main_window)(Hwnd owner) = nullptr;
  void (*show_main_window)(Hwnd main_window, bool off_screen) = nullptr;
  // Timer procedure of the 2,000 ms tray timer.
  TimerProc tray_timer = nullptr;
  // Message 2022 of the hidden main window.
  void (*tray_notification)(WParam, LParam) = nullptr;
  // Exit step 4: removes the tray icon and stops its animation timer.
  void (*remove_tray_icon)() = nullptr;
  // The main loop (step 24); the Qt interface runs its own with the engine inside it.
  int (*run_main_loop)() = nullptr;
};

Frontend& frontend();

}  // namespace qp

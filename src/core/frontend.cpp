// What start-up uses while no administration interface is built in: each step says so in the
// trace and start-up goes on.
#include "core/frontend.h"

#include "core/event_log.h"
#include "core/status_list.h"

namespace qp {
namespace {

int no_wizard() {
  trace_line("Setup wizard not present: defaults kept");
  return 1;
}

void no_splash() { trace_line("Splash window not present"); }

// The status list still works: its lines go to the model (and to standard output headless).
Hwnd no_main_window(Hwnd) {
  trace_line("Main window not present");
  status_list().attach();
  return 0;
}

void no_show(Hwnd, bool) {}

void no_tray(Hwnd, unsigned, std::uintptr_t id, std::uint32_t) {
  trace_line("Tray icon not present");
  kill_timer(0, id);
}

void no_tray_notification(WParam, LParam) {}
void no_tray_removal() {}

Frontend current{no_wizard, no_splash, no_main_window, no_show, no_tray, no_tray_notification, no_tray_removal,
                 run_message_loop};

}  // namespace

Frontend& frontend() { return current; }

}  // namespace qp

// The program: the options that only answer first, then Qt's application object (on the
// offscreen platform when there is no display), the Qt interface in place, then start-up, the
// loop and the exit.
#include <QApplication>
#include <QEvent>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "options.h"
#include "platform/process.h"
#include "startup.h"
#include "ui/engine_loop.h"
#include "ui/main_window.h"
#include "ui/qt_frontend.h"

// Under the leak checker: fontconfig and D-Bus (the desktop session Qt talks to) keep their
// caches and connections for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libdbus-1\n"; }

int main(int argc, char** argv) {
  int answered = qp::answer_information_options(argc, argv);
  if (answered >= 0) return answered;
  // Qt takes its own options out of argv; start-up looks at the arguments as given.
  std::vector<char*> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  // " -s", as the service unit starts it: a service has no desktop whatever its environment
  // names, so it runs headless and its status lines go to standard output, for the journal.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-s") == 0) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
    }
  }
  if (!qp::has_display()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qt_argc = argc;
  QApplication application(qt_argc, argv);
  qp::ui::install_qt_frontend();
  int code = qp::run_program(argc, arguments.data());
  // Windows the exit steps destroyed from inside their own handlers go now, and the main
  // window too when start-up ended before the exit steps (the HTTP proxy could not start).
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete qp::ui::main_window();
  qp::ui::detach_engine_from_qt();
  return code;
}

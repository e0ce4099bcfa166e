// One loop for the engine and Qt: Qt's event loop runs, the engine's epoll descriptor is watched
// by a socket notifier and its next timer by a QTimer, so engine sockets and timers are served
// inside every modal dialog too. pump_messages() in turn lets Qt process its events, without
// its socket notifiers, so the engine is never entered twice through Qt.
#pragma once

namespace qp::ui {

// Needs the QApplication. Idempotent.
void attach_engine_to_qt();
void detach_engine_from_qt();
// QApplication::exec with the engine inside; ends when the engine's quit message comes and
// returns its code.
int run_qt_main_loop();

// Put around every modal exec: a dialog opened while pump_messages() lets Qt run (a click
// handled inside a dialler's wait) must still serve the engine.
class ModalScope {
 public:
  ModalScope();
  ~ModalScope();
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;

 private:
  bool saved_;
};

}  // namespace qp::ui

// Puts the Qt interface in place of the start-up's defaults: the splash, the main window, the
// tray icon, the loop, and the Qt dialogs unless the program runs on the offscreen platform.
#pragma once

namespace qp::ui {

// Needs the QApplication.
void install_qt_frontend();
// True on the offscreen platform (no display): boxes take their default answers there.
bool headless();

}  // namespace qp::ui

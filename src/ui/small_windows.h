// The splash window, the about window and the technical-support dialog.
#pragma once
#include <QDialog>
#include <QWidget>

namespace qp::ui {

inline constexpr int SPLASH_MS = 4000;

// 350 x 300 pixels, centred in the work area, closing itself after four seconds.
QWidget* make_splash_window();
// Start-up's step: shows the splash and lets the loop run until it has closed. With no
// display nobody would see it, so it is skipped.
void show_splash();
// Modeless; deletes itself when closed.
QWidget* make_about_window();
// Modal to `parent`.
QDialog* make_support_dialog(QWidget* parent);

}  // namespace qp::ui

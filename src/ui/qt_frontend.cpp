/*
 * Connects the Qt user interface to the rest of the program by filling the tables of functions
 * through which windows, tray and main loop are reached. The QApplication must exist first, since
 * platformName() is empty before that.
 */
#include "ui/qt_frontend.h"

#include <QApplication>
#include <QGuiApplication>

#include "cache/cache_settings_dialog.h"
#include "core/dialogs.h"
#include "core/frontend.h"
#include "logging/statistics_window.h"
#include "ui/art.h"
#include "ui/engine_loop.h"
#include "ui/main_window.h"
#include "ui/settings_sheet.h"
#include "ui/setup_wizard.h"
#include "ui/shared_dialogs.h"
#include "ui/small_windows.h"
#include "ui/tray.h"

namespace qp::ui {

bool headless() { return QGuiApplication::platformName() == "offscreen"; }

void install_qt_frontend() {
  // Static because set_dialog_backend() is given its address, which has to stay valid after this
  // function returns.
  static QtDialogs qt_dialogs;
  // Closing the last window is never the end: Esc hides the main window, the tray stays.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(program_icon());
  // On the offscreen platform nobody could answer a dialog, so the backend already set stays.
  if (!headless()) set_dialog_backend(&qt_dialogs);
  attach_engine_to_qt();
  Frontend& f = frontend();
  f.run_setup_wizard = run_setup_wizard;
  f.show_splash = show_splash;
  f.create_main_window = create_main_window;
  f.show_main_window = show_main_window;
  f.tray_timer = tray_timer;
  f.tray_notification = tray_notification;
  f.remove_tray_icon = remove_tray_icon;
  f.run_main_loop = run_qt_main_loop;
  dialog_openers().settings_sheet = open_settings_sheet;
  dialog_openers().cache_dialog = open_cache_settings_dialog;
  dialog_openers().statistics_window = open_statistics_window;
}

}  // namespace qp::ui

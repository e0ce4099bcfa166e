// The main window (dialog resource 103): the status list, the Connections in use panel, the
// picture buttons, the menu and the status bar, laid out by fixed formulas of the window's
// outer size. Commands reach it from its menu and buttons, and as WM_COMMAND sent to its engine
// window, which the rest of the program knows as the main window handle.
#pragma once
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "platform/window.h"

class QLabel;
class QLineEdit;
class QMenuBar;
class QStatusBar;

namespace qp::ui {

class ConnectionsPanel;
class StatusListView;

// Command ids of the menu and the buttons.
enum Command : int {
  CMD_SELECT_ADDRESS = 40050, CMD_EXIT = 40006, CMD_SETTINGS_FIRST = 40043, CMD_SETTINGS_LAST = 40049,
  CMD_CACHE = 40042, CMD_HELP_CONTENTS = 40014, CMD_BROWSER_GUIDE = 40054, CMD_SUPPORT = 40012,
  CMD_WIZARD = 40051, CMD_ABOUT = 40007,
  BTN_DISCONNECT = 1002, BTN_STATISTICS = 1085, BTN_CACHE = 1012, BTN_CONFIGURE = 1008, BTN_HELP = 1010,
  BTN_ABOUT = 1011, BTN_CLOSE = 1001,
};

// The dialogs of other subsystems that the commands open. Each returns the window it showed (the
// command stays "open" until that window is closed), or nullptr once a modal run has ended.
// Unset ones are traced as not present.
struct DialogOpeners {
  QWidget* (*settings_sheet)(int page) = nullptr;
  QWidget* (*cache_dialog)() = nullptr;
  QWidget* (*statistics_window)() = nullptr;
};
DialogOpeners& dialog_openers();

// An owner-drawn button: light grey, a push-button frame and its own picture.
class PictureButton : public QPushButton {
 public:
  PictureButton(int id, const QString& picture, const QString& text, const QString& hint, QWidget* parent);
  const QString& picture_name() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString picture_;
};

class MainWindow : public QWidget {
 public:
  // Outer sizes in the window's own terms: the client area plus a frame, caption and menu of
  // these sizes, the measure the layout formulas, the saved position and the limits use.
  static constexpr int frame_width = 8;
  static constexpr int non_client_height = 46;
  static constexpr int template_width = 484;   // 317 dialog units wide
  static constexpr int template_height = 379;  // 205 dialog units high
  static constexpr int minimum_width = 460;
  static constexpr int minimum_height = 363;
  static constexpr int panel_width = 176;  // c
  static constexpr int button_width = 56;  // bw
  static constexpr int button_height = 56; // bh
  static constexpr int first_part_width = 250;

  MainWindow();
  ~MainWindow() override;

  Hwnd handle() const { return handle_; }
  void command(int id);

  // The outer rectangle in screen pixels, and placing the window by one.
  QRect outer_rect() const;
  void place_outer(const QRect& outer);
  bool minimised() const { return minimised_; }
  QRect saved_rect() const { return saved_rect_; }
  // What the user's minimise does: off screen, the flag set and the rectangle saved.
  void minimise_off_screen();
  // The tray icon's left-button press.
  void restore_from_tray();
  // Exit sequence step 2.
  void save_position();
  // The exit sequence after its password check.
  void exit_sequence();
  // Re-lays the controls out for the current size.
  void lay_out();

  StatusListView* status_view() const { return status_view_; }
  ConnectionsPanel* panel() const { return panel_; }
  QLineEdit* exchange_edit() const { return exchange_edit_; }
  QStatusBar* status_bar_widget() const { return status_bar_; }
  QLabel* status_part(int part) const { return part == 0 ? part1_ : part2_; }
  QMenuBar* menu() const { return menu_; }
  // Whether the dialog a command opens "once" is open now.
  bool dialog_open(int id) const;

  // Called by the engine window when the program destroys the main window.
  void engine_window_destroyed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Guard {
    bool running = false;       // a modal run is going on
    QPointer<QWidget> window;  // a modeless window it showed
    bool open() const { return running || (window && window->isVisible()); }
  };
  Guard* guard_for(int id);
  const Guard* guard_for(int id) const;
  // Runs `open` unless the guarded dialog is open already.
  void once(int id, QWidget* (*open)(MainWindow*));
  void open_settings(int page);
  void sync_status_bar();
  void sync_exchange_box();
  void place_initially();
  int menu_height() const;

  Hwnd handle_ = 0;
  QMenuBar* menu_ = nullptr;
  QWidget* client_ = nullptr;
  QPushButton* caption_ = nullptr;
  StatusListView* status_view_ = nullptr;
  ConnectionsPanel* panel_ = nullptr;
  PictureButton* buttons_[7] = {};
  QLabel* logo_ = nullptr;
  QLineEdit* exchange_edit_ = nullptr;
  QStatusBar* status_bar_ = nullptr;
  QLabel* part1_ = nullptr;
  QLabel* part2_ = nullptr;
  bool minimised_ = false;
  QRect saved_rect_;
  Guard cache_, statistics_, wizard_, support_, about_, settings_;
  int settings_page_ = 0;
};

// The main window while it exists.
MainWindow* main_window();
// The front end's steps of start-up.
Hwnd create_main_window(Hwnd owner);
void show_main_window(Hwnd main_window, bool off_screen);

// The help viewer counts as present unless the help file and its installer are in the program
// folder while no viewer is on the system.
bool help_viewer_present();

}  // namespace qp::ui

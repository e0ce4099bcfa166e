// The statistics window "Connections" (dialog 291): recording of web connections on and off,
// and the connection log shown for one client's weekday or for all clients of a weekday, with
// Print. Its controls are laid out by fixed formulas of the window's outer size, on every size
// change; its place and size are kept in [stats].
#pragma once
#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace qp::ui {

class StatisticsWindow : public QDialog {
 public:
  // Outer sizes in the window's own terms: the client area plus a frame and caption of these
  // sizes, the measure the formulas, the stored size and the limits use.
  static constexpr int frame_width = 8;
  static constexpr int non_client_height = 27;
  static constexpr int default_width = 400;
  static constexpr int default_height = 360;
  static constexpr int minimum_width = 400;
  static constexpr int minimum_height = 360;
  static constexpr int keep_on_screen = 25;  // a stored corner stays this far inside the screen

  StatisticsWindow();
  ~StatisticsWindow() override;

  QRect outer_rect() const;
  void place_outer(const QRect& outer);
  void lay_out();

  // The commands, as the controls give them.
  void recording_switched();
  void view_switched();
  void client_chosen();
  void day_chosen(int weekday);
  void print_view();

  QPlainTextEdit* view() const { return view_; }
  // OK: writes "use" from the check box and closes. Cancel and the close box write nothing.
  void accept() override;
  // However it closes, another may open from then on.
  void done(int result) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void enable_controls();
  void clear_view_and_days();
  void show_text(const std::string& bytes);
  void show_combined_listing(int weekday);
  bool normal_state() const;

  QCheckBox* recording_ = nullptr;
  QGroupBox* group_ = nullptr;
  QRadioButton* all_ = nullptr;
  QRadioButton* individual_ = nullptr;
  QComboBox* clients_ = nullptr;
  QButtonGroup* days_ = nullptr;
  QPlainTextEdit* view_ = nullptr;
  QPushButton* print_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool placed_ = false;  // moves and sizes are the user's from the first showing on
};

// `open the statistics window`: shows it and returns it, or returns nullptr while one is open
// already. It deletes itself when closed.
QWidget* open_statistics_window();
// The window while it is open, else nullptr.
StatisticsWindow* statistics_window();

}  // namespace qp::ui

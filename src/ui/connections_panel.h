// The Connections in use panel (control 1173): one 14-pixel row per core row, its name in white
// on black and a bar of green segments showing how many distinct clients use it.
#pragma once
#include <QWidget>

namespace qp::ui {

class ConnectionsPanel : public QWidget {
 public:
  static constexpr int row_height = 14;
  // The number of distinct clients that fills a bar.
  static constexpr int full_scale = 10;
  static constexpr int bar_left = 40;

  explicit ConnectionsPanel(QWidget* parent);
  ~ConnectionsPanel() override;
  // The users counted for a row kind (Total, Web, or one service's circuits).
  static int count_users(int row_kind);
  // How many of a bar's segments are bright for `count` users on a panel `width` pixels wide,
  // and how many segments it has.
  static int bright_segments(int width, int count);
  static int segments(int width);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace qp::ui

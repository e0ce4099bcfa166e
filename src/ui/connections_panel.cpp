/*
 * Paints one bar per connection row and repaints whenever the core reports a change. Nothing is
 * cached: each paint reads the rows and counts their users again.
 */
#include "ui/connections_panel.h"

#include <QPainter>

#include "core/connections.h"
#include "core/pools.h"
#include "services/service_table.h"

namespace qp::ui {

ConnectionsPanel::ConnectionsPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("1173");
  setToolTip("Connections in use");
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::black);
  setPalette(p);
  QFont f = font();
  f.setPixelSize(10);
  setFont(f);
  // Refreshing repaints at once, as the panel's users expect after each session or circuit.
  set_connections_observer([](void* self) { static_cast<ConnectionsPanel*>(self)->repaint(); }, this);
}

// The observer holds a plain pointer to this panel, so it must be cleared before the panel is
// gone.
ConnectionsPanel::~ConnectionsPanel() { set_connections_observer(nullptr, nullptr); }

int ConnectionsPanel::count_users(int row_kind) {
  if (row_kind == 0) return count_distinct_clients();
  if (row_kind == 1) return count_distinct_web_clients();
  return count_distinct_clients_of_row_kind(row_kind);
}

// Segments are 2 pixels wide every 3 pixels, from x = 40 to 5 pixels short of the right edge.
int ConnectionsPanel::segments(int width) {
  int right = width - 5;
  if (right < bar_left + 2) return 0;
  return (right - bar_left - 2) / 3 + 1;
}

// A segment is bright when its left edge lies before the count's share of the bar. At width 100, 3
// users give edge 40 + 55 * 3 / 10 = 56, so the six segments from x = 40 to 55 light up. More than
// 10 users light them all, as the loop stops at the last segment.
int ConnectionsPanel::bright_segments(int width, int count) {
  int bar = width - 5 - bar_left;
  if (bar <= 0 || count <= 0) return 0;
  int edge = bar_left + bar * count / full_scale;  // truncated
  int bright = 0;
  for (int x = bar_left, n = segments(width); n > 0; x += 3, --n) {
    if (x < edge) ++bright;
  }
  return bright;
}

void ConnectionsPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor bright(0, 200, 0);
  const QColor dark(0, 100, 0);
  int top = 0;
  for (const ConnectionsRow& row : connections_rows()) {
    painter.fillRect(0, top, width(), row_height, Qt::black);
    painter.setPen(Qt::white);
    painter.drawText(QRect(1, top + 1, bar_left - 2, row_height - 1), Qt::AlignLeft | Qt::AlignTop,
                     QString::fromStdString(row.name));
    int lit = bright_segments(width(), count_users(row.row_kind));
    int n = segments(width());
    for (int i = 0, x = bar_left; i < n; ++i, x += 3) painter.fillRect(x, top + 2, 2, 10, i < lit ? bright : dark);
    top += row_height;
  }
}

}  // namespace qp::ui

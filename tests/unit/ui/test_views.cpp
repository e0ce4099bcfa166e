// The status list's lines and pictures, and the Connections in use panel's counts and bars.
#include <QImage>
#include <QPainter>

#include "core/event_log.h"
#include "core/pools.h"
#include "ui/art.h"
#include "ui/connections_panel.h"
#include "ui/status_list_view.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

using StatusListViewTest = UiTest;

// One row painted by the delegate, 300 x 16 on a grey ground.
QImage paint_row(StatusListView& view, int row, bool selected = false) {
  QImage image(300, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(128, 128, 128));
  QPainter p(&image);
  QStyleOptionViewItem option;
  option.initFrom(&view);
  option.rect = QRect(0, 0, 300, 16);
  if (selected) option.state |= QStyle::State_Selected;
  view.delegate()->paint(&p, option, view.lines()->index(row));
  p.end();
  return image;
}

// What the row's picture should look like: the category's picture over the row's colour.
QImage expected_picture(int category, const QColor& ground) {
  QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(ground);
  QPainter p(&image);
  p.drawPixmap(0, 0, category_picture(category));
  return image;
}

TEST_F(StatusListViewTest, EachLineShowsItsCategoryPicture) {
  MainWindow& w = make_window();
  StatusListView& view = *w.status_view();
  const int categories[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, -1};
  for (int c : categories) status_list_linef(c, " line of category %d", c);
  ASSERT_EQ(view.lines()->rowCount(), 15);
  QColor base = view.palette().base().color();
  for (int row = 0; row < 15; ++row) {
    int c = categories[row];
    EXPECT_EQ(view.lines()->index(row).data().toString().toStdString(), " line of category " + std::to_string(c));
    QImage painted = paint_row(view, row);
    EXPECT_EQ(painted.copy(0, 0, 16, 16), expected_picture(c, base)) << "category " << c;
    // The row is filled with the window colour, the text drawn right of the picture.
    EXPECT_EQ(painted.pixelColor(299, 0), base);
  }
  // Categories 1 to 12 have pictures of their own; 0 and anything else share the default.
  for (int a = 0; a <= 12; ++a)
    for (int b = a + 1; b <= 12; ++b)
      EXPECT_NE(category_picture(a).toImage(), category_picture(b).toImage()) << a << " and " << b;
  EXPECT_EQ(category_picture(13).toImage(), category_picture(0).toImage());
  EXPECT_EQ(category_picture(-1).toImage(), category_picture(0).toImage());
  EXPECT_EQ(category_picture_name(12), "category_12");
  EXPECT_EQ(category_picture_name(9), "category_9");
  EXPECT_EQ(category_picture_name(0), "category_default");
  // A selected line is drawn in the highlight colours.
  QImage selected = paint_row(view, 3, true);
  EXPECT_EQ(selected.pixelColor(299, 0), view.palette().highlight().color());
}

TEST_F(StatusListViewTest, KeepsTheNewest501LinesWithTheNewestVisible) {
  MainWindow& w = make_window();
  w.show();
  StatusListView& view = *w.status_view();
  for (int i = 0; i < 600; ++i) status_list_linef(i % 13, " line %d", i);
  ASSERT_EQ(view.lines()->rowCount(), 501);
  EXPECT_EQ(view.lines()->index(0).data().toString(), " line 99");
  EXPECT_EQ(view.lines()->index(500).data().toString(), " line 599");
  EXPECT_EQ(view.lines()->index(500).data(StatusListModel::CategoryRole).toInt(), 599 % 13);
  // The newest line is the last visible one, once the view has laid its items out.
  QCoreApplication::processEvents();
  QRect last = view.visualRect(view.lines()->index(500));
  EXPECT_GE(last.top(), 0);
  EXPECT_LE(last.bottom(), view.viewport()->height() - 1);
  EXPECT_GT(last.bottom() + 16, view.viewport()->height() - 1);  // nothing fits below it
  EXPECT_EQ(view.sizeHintForRow(0), 16);
  // A cleared model empties the view.
  status_list().clear();
  EXPECT_EQ(view.lines()->rowCount(), 0);
}

TEST_F(StatusListViewTest, ScrollExtentIsTwiceTheListWidth) {
  MainWindow& w = make_window();
  EXPECT_EQ(w.status_view()->delegate()->extent(), 2 * (MainWindow::template_width - MainWindow::panel_width - 20));
}

// ---- Connections in use ----

class ConnectionsPanelTest : public UiTest {
 protected:
  void TearDown() override {
    for (HttpSession* s : sessions_) release_session(s);
    for (RelayCircuit* c : circuits_) release_circuit(c);
    UiTest::TearDown();
  }
  void web_client(const char* address) {
    HttpSession* s = obtain_session();
    ASSERT_NE(s, nullptr);
    std::snprintf(s->client_address_text.data(), s->client_address_text.size(), "%s", address);
    sessions_.push_back(s);
  }
  // The colours of one row's segments as painted.
  std::vector<QColor> segments(ConnectionsPanel& panel, int row) {
    QImage image = panel.grab().toImage();
    std::vector<QColor> out;
    int y = row * ConnectionsPanel::row_height + 7;
    for (int i = 0, x = ConnectionsPanel::bar_left; i < ConnectionsPanel::segments(panel.width()); ++i, x += 3)
      out.push_back(image.pixelColor(x, y));
    return out;
  }
  std::vector<HttpSession*> sessions_;
  std::vector<RelayCircuit*> circuits_;
};

const QColor BRIGHT(0, 200, 0);
const QColor DARK(0, 100, 0);

int count_of(const std::vector<QColor>& v, const QColor& c) {
  return static_cast<int>(std::count(v.begin(), v.end(), c));
}

TEST_F(ConnectionsPanelTest, BarsAreAllDarkWithNoClient) {
  MainWindow& w = make_window();
  add_connections_row("Web", 1);
  add_connections_row("SOCKS", 3);
  ConnectionsPanel& panel = *w.panel();
  for (int row = 0; row < 3; ++row) {
    auto s = segments(panel, row);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(count_of(s, DARK), static_cast<int>(s.size())) << row;
  }
  // Rows are black with the name in white at the left.
  QImage image = panel.grab().toImage();
  EXPECT_EQ(image.pixelColor(panel.width() - 2, 1), QColor(Qt::black));
  bool white = false;
  for (int x = 1; x < 38; ++x)
    for (int y = 1; y < 13; ++y) white |= image.pixelColor(x, y).lightness() > 200;
  EXPECT_TRUE(white);
}

TEST_F(ConnectionsPanelTest, CountsDistinctLiveSessions) {
  MainWindow& w = make_window();
  add_connections_row("Web", 1);
  add_connections_row("SOCKS", 3);
  ConnectionsPanel& panel = *w.panel();
  web_client("192.168.0.2");
  web_client("192.168.0.2");  // the same client twice counts once
  web_client("192.168.0.3");
  refresh_connections_panel();
  EXPECT_EQ(ConnectionsPanel::count_users(0), 2);
  EXPECT_EQ(ConnectionsPanel::count_users(1), 2);
  EXPECT_EQ(ConnectionsPanel::count_users(3), 0);
  int expected = ConnectionsPanel::bright_segments(panel.width(), 2);
  EXPECT_GT(expected, 0);
  auto total = segments(panel, 0);
  auto web = segments(panel, 1);
  auto socks = segments(panel, 2);
  EXPECT_EQ(count_of(total, BRIGHT), expected);
  EXPECT_EQ(count_of(web, BRIGHT), expected);
  EXPECT_EQ(count_of(web, DARK), static_cast<int>(web.size()) - expected);
  EXPECT_EQ(count_of(socks, BRIGHT), 0);
  // Bright segments come first, from the left.
  for (int i = 0; i < expected; ++i) EXPECT_EQ(web[static_cast<std::size_t>(i)], BRIGHT) << i;

  // A session that ends leaves the count.
  release_session(sessions_.back());
  sessions_.pop_back();
  refresh_connections_panel();
  EXPECT_EQ(count_of(segments(panel, 1), BRIGHT), ConnectionsPanel::bright_segments(panel.width(), 1));
}

TEST_F(ConnectionsPanelTest, BarScale) {
  // 176 pixels wide: the bar runs from 40 to 171, 131 pixels, 44 segments.
  EXPECT_EQ(ConnectionsPanel::segments(176), 44);
  struct Case {
    int count, bright;
  };
  // Segments left of 40 + 131 * count / 10 (truncated) are bright.
  const Case cases[] = {{0, 0}, {1, 5}, {2, 9}, {5, 22}, {10, 44}, {11, 44}, {250, 44}};
  for (const Case& c : cases) EXPECT_EQ(ConnectionsPanel::bright_segments(176, c.count), c.bright) << c.count;
  EXPECT_EQ(ConnectionsPanel::segments(30), 0);
  EXPECT_EQ(ConnectionsPanel::bright_segments(30, 5), 0);
}

}  // namespace

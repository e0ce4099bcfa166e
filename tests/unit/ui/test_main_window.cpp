// The main window: its controls and texts, the layout formulas, the saved position, Esc,
// minimising off screen and the tray's restore, the exit sequence and the command rules.
#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>

#include "core/exchange_box.h"
#include "ui/connections_panel.h"
#include "ui/status_list_view.h"
#include "ui/tray.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

// Controls carry their numeric id as object name, so a lookup is by that text through the whole
// widget tree. The result is null when the id is absent or the widget is not a T, which is why the
// tests check it with ASSERT_NE before the first use.
template <class T = QWidget>
T* child(QWidget& w, const char* id) {
  return w.findChild<T*>(QString::fromLatin1(id));
}

// Menu actions are named by the decimal text of their command id: 40006 is looked up as "40006".
// Null when the window has no such action.
QAction* action(QWidget& w, int id) { return w.findChild<QAction*>(QString::number(id)); }

// The full screen, with no room taken off for panels; the clamping cases are worked out against
// this size.
QSize screen_size() { return QGuiApplication::primaryScreen()->geometry().size(); }

using MainWindowTest = UiTest;

// The ids and texts here are what the other tests and the command numbers rely on. ASSERT_NE ends
// the test at a missing control, so the lines after it may dereference the pointer.
TEST_F(MainWindowTest, ShowsEveryControlWithItsIdTextAndHint) {
  MainWindow& w = make_window();
  EXPECT_EQ(w.windowTitle(), " Quellport");
  EXPECT_EQ(w.objectName(), "103");
  ASSERT_NE(child<QPushButton>(w, "1044"), nullptr);
  EXPECT_EQ(child<QPushButton>(w, "1044")->text(), "Event Log");

  struct Control {
    const char* id;
    const char* hint;
  };
  const Control controls[] = {
      {"1000", "Event log viewer"},         {"1173", "Connections in use"},  {"1002", "Disconnect from internet"},
      {"1085", "Show user statistics"},     {"1012", "Show cache window"},   {"1008", "Configure server"},
      {"1010", "Run help system"},          {"1011", "Show about window"},   {"1001", "Close server"},
  };
  for (const auto& c : controls) {
    QWidget* control = child(w, c.id);
    ASSERT_NE(control, nullptr) << c.id;
    EXPECT_EQ(control->toolTip(), c.hint) << c.id;
  }
  EXPECT_EQ(child<QPushButton>(w, "1085")->text(), "Statistics");
  EXPECT_EQ(child<QPushButton>(w, "1012")->text(), "Cache");
  ASSERT_NE(child<QLabel>(w, "1015"), nullptr);
  EXPECT_FALSE(child<QLabel>(w, "1015")->pixmap().isNull());
  ASSERT_NE(child<QLineEdit>(w, "1177"), nullptr);
  ASSERT_NE(child<QStatusBar>(w, "5000"), nullptr);
  EXPECT_TRUE(child<QStatusBar>(w, "5000")->isSizeGripEnabled());
  EXPECT_EQ(w.status_part(0)->width(), 250);

  // A child of a window not yet shown reports itself invisible whatever its own state, so the
  // hidden edit can only be told from the visible list after show().
  w.show();
  EXPECT_FALSE(child<QLineEdit>(w, "1177")->isVisible());
  EXPECT_TRUE(child(w, "1000")->isVisible());

  // The menu, with its ids.
  const std::pair<int, const char*> items[] = {
      {40050, "Select Address..."}, {40006, "Exit"},          {40043, "Connecting..."},
      {40049, "Options..."},        {40042, "Configure..."},   {40014, "Contents"},
      {40054, "How to configure browser..."}, {40012, "Technical Support..."}, {40051, "Run Wizard..."},
      {40007, "About..."},
  };
  for (const auto& [id, text] : items) {
    ASSERT_NE(action(w, id), nullptr) << id;
    EXPECT_EQ(action(w, id)->text(), text) << id;
  }
  // 40043 to 40049 is an unbroken run of seven ids. The table above gives the texts of the two
  // ends; the five between are checked for presence only.
  for (int id = 40043; id <= 40049; ++id) EXPECT_NE(action(w, id), nullptr) << id;

  // Creation added the "Total" row.
  ASSERT_EQ(connections_rows().size(), 1u);
  EXPECT_EQ(connections_rows()[0].name, "Total");
  EXPECT_EQ(connections_rows()[0].row_kind, 0);
  // The handle the rest of the engine reaches the window through.
  EXPECT_NE(w.handle(), 0u);
  // The constructor alone must have published the handle: nothing between make_window() and here
  // sets it.
  EXPECT_EQ(runtime.main_window, w.handle());
}

TEST_F(MainWindowTest, StatusBarAndExchangeBoxShowTheirModels) {
  MainWindow& w = make_window();
  // The text is set on the model, never on the label, and is read back without running any events,
  // so the label has to follow within the call.
  status_bar().set_text(0, "Time left 00:04:59");
  EXPECT_EQ(w.status_part(0)->text(), "Time left 00:04:59");
  status_bar().set_text(0, "");
  EXPECT_EQ(w.status_part(0)->text(), "");

  // The exchange box is a child window of the main window's handle, as the dialler needs it.
  Hwnd box = exchange_box();
  ASSERT_NE(box, 0u);
  EXPECT_EQ(parent_window(box), w.handle());
  // The helper's text lands in the box; the hidden edit follows it.
  set_exchange_text("CONNECTED");
  EXPECT_EQ(w.exchange_edit()->text(), "CONNECTED");
  EXPECT_EQ(window_text(box), "CONNECTED");
}

// The formulas are in terms of the outer size, frame included, while the resulting places are the
// controls' own geometry inside their parent. At 484 x 379 the list 1000 is 379 - 89 = 290 high,
// the panel 1173 is 379 - 260 = 119 high and the first row of buttons starts at 379 - 255 = 124.
TEST_F(MainWindowTest, LaysTheControlsOutByTheFormulas) {
  MainWindow& w = make_window();
  const int c = MainWindow::panel_width, bw = MainWindow::button_width, bh = MainWindow::button_height;
  // The second size is the smallest allowed one; the last is wide but low, so that a formula
  // mixing up W and H shows.
  const QSize outers[] = {{484, 379}, {460, 363}, {800, 600}, {1000, 420}};
  for (QSize outer : outers) {
    w.place_outer(QRect(QPoint(20, 30), outer));
    // If the window did not take the size asked for, every formula below would fail for the wrong
    // reason, so the test stops here.
    ASSERT_EQ(w.outer_rect().size(), outer);
    const int W = outer.width(), H = outer.height();
    auto at = [&](const char* id) { return child(w, id)->geometry(); };
    // The height is compared with itself: only the place and the width of this button are fixed by
    // a formula.
    EXPECT_EQ(at("1044"), QRect(1, 3, W - c - 20, at("1044").height())) << W << "x" << H;
    EXPECT_EQ(at("1000"), QRect(1, 17, W - c - 20, H - 89)) << W << "x" << H;
    EXPECT_EQ(at("1173"), QRect(W - c - 15, 3, c, H - 260)) << W << "x" << H;
    const std::pair<const char*, QPoint> buttons[] = {
        {"1002", {W - c - 15, H - 255}},          {"1085", {W - c + bw - 13, H - 255}},
        {"1012", {W - c + 2 * bw - 11, H - 255}}, {"1008", {W - c - 15, H + bh - 253}},
        {"1015", {W - c + bw + 6, H + bh - 238}}, {"1010", {W - c - 15, H + 2 * bh - 251}},
        {"1011", {W - c + bw - 13, H + 2 * bh - 251}}, {"1001", {W - c + 2 * bw - 11, H + 2 * bh - 251}},
    };
    // Only the top left corners are compared; the sizes of these controls are not checked here.
    for (const auto& [id, place] : buttons) EXPECT_EQ(at(id).topLeft(), place) << id << " at " << W << "x" << H;
    QStatusBar* bar = child<QStatusBar>(w, "5000");
    EXPECT_EQ(bar->width(), w.width());
    // The bar may sit inside another widget, so its top is mapped to window coordinates before its
    // bottom edge is compared with the window's. Width and height here are those of the window
    // without its frame.
    EXPECT_EQ(bar->mapTo(&w, QPoint(0, 0)).y() + bar->height(), w.height());
  }
  // The user cannot make it smaller than 460 x 363.
  w.place_outer(QRect(20, 30, 200, 150));
  EXPECT_EQ(w.outer_rect().size(), QSize(460, 363));
}

// Nothing is written to the "main" section first, so the window falls back to the template size.
// The centre is taken in the available area, not the full screen, and may be off by up to 8 pixels
// across and 30 down.
TEST_F(MainWindowTest, OpensCentredAtTemplateSizeWithoutAStoredPosition) {
  MainWindow& w = make_window();
  QRect outer = w.outer_rect();
  EXPECT_EQ(outer.size(), QSize(MainWindow::template_width, MainWindow::template_height));
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_NEAR(outer.center().x(), area.center().x(), 8);
  EXPECT_NEAR(outer.center().y(), area.center().y(), 30);
}

// The limits use half the template size, although the stored size is 600 x 450 and must come
// through unchanged. Were the screen 600 high and h 380, a stored top of 411 (600 - 190 + 1) would
// be one past the limit and become 170 (600 - 380 - 50).
TEST_F(MainWindowTest, ClampsTheStoredPosition) {
  const int w = MainWindow::template_width, h = MainWindow::template_height;
  const int sw = screen_size().width(), sh = screen_size().height();
  // The stored values are listed top first, but the expected point is left first, as QPoint takes
  // x before y.
  struct Case {
    int top, left;
    QPoint expected;  // left, top
  };
  const Case cases[] = {
      {100, 120, {120, 100}},                         // on screen: kept
      {100, -5000, {50, 100}},                        // far left: left edge at 50
      {-5000, 100, {100, 0}},                         // far above: top 0
      {sh - h / 2 + 1, 100, {100, sh - h - 50}},      // below the bottom edge
      {100, sw - w / 2 + 1, {sw - w - 50, 100}},      // beyond the right edge
      {-h / 2, -w / 2, {-w / 2, -h / 2}},             // half off screen is still allowed
  };
  for (const Case& c : cases) {
    // The position has to be stored before make_window(), because the rectangle is checked
    // straight after it with no call in between that would apply the values.
    write_int("main", "top", c.top);
    write_int("main", "left", c.left);
    write_int("main", "width", 600);
    write_int("main", "height", 450);
    MainWindow& win = make_window();
    EXPECT_EQ(win.outer_rect(), QRect(c.expected, QSize(600, 450))) << c.top << "," << c.left;
  }
}

TEST_F(MainWindowTest, EscHidesTheWindowWithoutDestroyingIt) {
  MainWindow& w = make_window();
  w.show();
  // The key event goes directly to the window, so the test needs neither keyboard focus nor an
  // active window.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&w, &esc);
  EXPECT_FALSE(w.isVisible());
  // Hiding must leave both the widget and its engine handle in place, or the tray press below
  // would have nothing to bring back.
  EXPECT_EQ(main_window(), &w);
  EXPECT_TRUE(is_window(w.handle()));
  // The tray press brings it back where it was.
  QRect before = w.outer_rect();
  tray_notification(TRAY_ICON_ID, TRAY_LEFT_BUTTON_DOWN);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.outer_rect(), before);
}

TEST_F(MainWindowTest, MinimisingMovesOffScreenAndTheTrayPressRestoresTheSavedPlace) {
  MainWindow& w = make_window();
  w.place_outer(QRect(140, 90, 620, 480));
  w.show();
  // The window answers the minimised state by dropping that flag and moving away while still
  // visible. At (-101, -101) with 100 x 100 it covers -101 to -2 on both axes, so no pixel reaches
  // a screen that starts at 0.
  w.setWindowState(Qt::WindowMinimized);
  EXPECT_TRUE(w.minimised());
  EXPECT_EQ(w.outer_rect(), QRect(-101, -101, 100, 100));
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.windowState() & Qt::WindowMinimized);
  // The place from before the move is kept apart from the current one, since the restore cannot
  // work it out from the off-screen rectangle.
  EXPECT_EQ(w.saved_rect(), QRect(140, 90, 620, 480));

  tray_notification(TRAY_ICON_ID, 512);  // a mouse move is not acted on
  EXPECT_TRUE(w.minimised());
  EXPECT_EQ(w.outer_rect().topLeft(), QPoint(-101, -101));

  tray_notification(TRAY_ICON_ID, TRAY_LEFT_BUTTON_DOWN);
  EXPECT_FALSE(w.minimised());
  EXPECT_EQ(w.outer_rect(), QRect(140, 90, 620, 480));
  EXPECT_TRUE(w.isVisible());
  // Restored, the minimum size holds again.
  w.place_outer(QRect(140, 90, 100, 100));
  // The off-screen rectangle of 100 x 100 is below the minimum size, so the limit is lifted while
  // minimised; the same 100 x 100 asked for now grows to 460 x 363.
  EXPECT_EQ(w.outer_rect().size(), QSize(460, 363));
}

TEST_F(MainWindowTest, WithoutADisplayStartUpLeavesTheWindowUnshown) {
  MainWindow& w = make_window();
  show_main_window(w.handle(), false);
  EXPECT_FALSE(w.isVisible());
  show_main_window(w.handle(), true);
  EXPECT_FALSE(w.isVisible());
  // Unshown and minimised are different states: a minimised window would be visible and placed at
  // (-101, -101).
  EXPECT_FALSE(w.minimised());
}

TEST_F(MainWindowTest, StartedHiddenTheWindowStartsOffScreen) {
  MainWindow& w = make_window();
  // The window is sent off screen without ever having been shown, so the place saved for the
  // restore is the one it was created with, hence the template size below.
  w.minimise_off_screen();  // what start-up's step does on a display
  EXPECT_TRUE(w.minimised());
  EXPECT_EQ(w.outer_rect(), QRect(-101, -101, 100, 100));
  tray_notification(TRAY_ICON_ID, TRAY_LEFT_BUTTON_DOWN);
  EXPECT_EQ(w.outer_rect().size(), QSize(MainWindow::template_width, MainWindow::template_height));
}

// The hidden main window stands in for start-up's: it records the close that runs the exit steps.
int closes_seen = 0;
// Counts the close and does not pass it on to the default handler, so the hidden window stays
// until the test destroys it. Other messages take the default path.
LResult recording_proc(Hwnd window, unsigned message, WParam w, LParam l) {
  if (message == WM_CLOSE) {
    ++closes_seen;
    return 1;
  }
  return default_window_proc(window, message, w, l);
}

// Both edges must be strictly above zero: a window at (1, 1) is saved, one at left 0 or top 0 is
// not. The minimised case starts from a place that would be saved, but its current top and left
// are -101, and those decide.
TEST_F(MainWindowTest, ExitSavesThePositionOnlyWhenTopAndLeftAreAboveZero) {
  register_class("test_hidden_main", recording_proc);
  struct Case {
    QRect outer;
    bool minimised;
    bool saved;
  };
  const Case cases[] = {
      {QRect(10, 20, 500, 400), false, true},
      {QRect(1, 1, 470, 370), false, true},
      {QRect(0, 20, 500, 400), false, false},
      {QRect(10, 0, 500, 400), false, false},
      {QRect(-30, 40, 500, 400), false, false},
      {QRect(10, 20, 500, 400), true, false},  // minimised off screen
  };
  for (const Case& c : cases) {
    // Clears what the previous case saved. Otherwise the new window would open at that place, and
    // the -1 defaults below could not show that nothing was written.
    delete_section("main");
    runtime.hidden_main_window = create_window("test_hidden_main", 0, "Quellport");
    closes_seen = 0;
    MainWindow& w = make_window();
    w.place_outer(c.outer);
    if (c.minimised) w.setWindowState(Qt::WindowMinimized);
    // The menu's exit and the close button must each send exactly one close. The stored position
    // is read after both have run.
    for (int id : {CMD_EXIT, BTN_CLOSE}) {
      closes_seen = 0;
      w.command(id);
      EXPECT_EQ(closes_seen, 1) << id;
    }
    if (c.saved) {
      EXPECT_EQ(read_int("main", "top", -1), c.outer.top());
      EXPECT_EQ(read_int("main", "left", -1), c.outer.left());
      EXPECT_EQ(read_int("main", "width", -1), c.outer.width());
      EXPECT_EQ(read_int("main", "height", -1), c.outer.height());
    } else {
      for (const char* key : {"top", "left", "width", "height"}) EXPECT_EQ(read_int("main", key, -1), -1) << key;
    }
    destroy_window(runtime.hidden_main_window);
    // The handle is dead once the window is destroyed; clearing it keeps later commands from
    // sending a close to it.
    runtime.hidden_main_window = 0;
  }
  // Closing the window is the same command.
  runtime.hidden_main_window = create_window("test_hidden_main", 0, "Quellport");
  closes_seen = 0;
  MainWindow& w = make_window();
  w.show();
  // The Qt close ends up as the same single message to the hidden window, and the widget must
  // refuse to go by itself.
  w.close();
  EXPECT_EQ(closes_seen, 1);
  EXPECT_TRUE(is_window(w.handle()));  // the exit steps, not the close, destroy it
  destroy_window(runtime.hidden_main_window);
  runtime.hidden_main_window = 0;
}

TEST_F(MainWindowTest, ExitStepsDestroyingTheEngineWindowTakeTheWidget) {
  // Made with new rather than make_window(), because destroying the engine window also deletes the
  // widget; the test must not delete it again.
  MainWindow* w = new MainWindow;
  Hwnd handle = w->handle();
  Hwnd box = existing_exchange_box();
  QPointer<MainWindow> alive(w);
  // The order matters: the engine side is gone as soon as this returns, with main_window() null
  // and the exchange box destroyed, while the widget is only checked for deletion once the pending
  // deletes have run.
  destroy_window(handle);
  EXPECT_EQ(main_window(), nullptr);
  EXPECT_EQ(runtime.main_window, 0u);
  EXPECT_FALSE(is_window(box));  // the box went with its main window
  EXPECT_EQ(existing_exchange_box(), 0u);
  qp::testing::flush_deletes();
  EXPECT_TRUE(alive.isNull());
}

int statistics_opened = 0;
int cache_opened = 0;
QWidget* last_opened = nullptr;
// Stands in for a real dialog. The widget deletes itself when closed, but Qt defers that to the
// event loop, so a test closes it, calls flush_deletes() and only then expects a command to open
// another. After that last_opened points to a deleted widget until the next opening.
QWidget* open_test_window(int& counter) {
  ++counter;
  last_opened = new QWidget;
  last_opened->setAttribute(Qt::WA_DeleteOnClose);
  last_opened->show();
  return last_opened;
}

TEST_F(MainWindowTest, ASecondStatisticsOrCacheCommandWhileItsDialogIsOpenIsIgnored) {
  statistics_opened = cache_opened = 0;
  dialog_openers().statistics_window = [] { return open_test_window(statistics_opened); };
  dialog_openers().cache_dialog = [] { return open_test_window(cache_opened); };
  MainWindow& w = make_window();

  w.command(BTN_STATISTICS);
  // Kept aside because opening the cache window overwrites last_opened, and both windows are
  // closed later.
  QWidget* statistics = last_opened;
  w.command(BTN_STATISTICS);
  EXPECT_EQ(statistics_opened, 1);
  EXPECT_TRUE(w.dialog_open(BTN_STATISTICS));

  // The cache's menu item and button share one dialog.
  w.command(CMD_CACHE);
  QWidget* cache = last_opened;
  w.command(BTN_CACHE);
  w.command(CMD_CACHE);
  // Three commands, two by menu and one by button, give one opening: the open dialog is tracked
  // for both ids together.
  EXPECT_EQ(cache_opened, 1);

  statistics->close();
  qp::testing::flush_deletes();
  w.command(BTN_STATISTICS);
  EXPECT_EQ(statistics_opened, 2);
  last_opened->close();
  cache->close();
  qp::testing::flush_deletes();
  // Opened by the menu item before and by the button now: closing has to free the shared dialog
  // for either command.
  w.command(BTN_CACHE);
  EXPECT_EQ(cache_opened, 2);
  last_opened->close();
  qp::testing::flush_deletes();
}

TEST_F(MainWindowTest, TheButtonWithTheFocusShowsItAndEnterPressesIt) {
  cache_opened = 0;
  dialog_openers().cache_dialog = [] { return open_test_window(cache_opened); };
  MainWindow& w = make_window();
  w.show();
  w.activateWindow();
  // Becoming active can take several rounds of events, and keyboard focus needs an active window,
  // so up to 100 rounds are allowed before the test gives up.
  for (int i = 0; i < 100 && QApplication::activeWindow() != &w; ++i) QApplication::processEvents();
  ASSERT_EQ(QApplication::activeWindow(), &w);
  auto* cache = child<QPushButton>(w, "1012");
  ASSERT_NE(cache, nullptr);
  // Puts the focus on another button first, so that the picture grabbed next shows the cache
  // button without it.
  child(w, "1000")->setFocus(Qt::TabFocusReason);
  QImage unfocused = cache->grab().toImage();
  // Each Tab goes to whichever widget has the focus at that moment. Ten steps are the limit, so a
  // button left out of the tab order fails the check instead of looping forever.
  for (int i = 0; i < 10 && !cache->hasFocus(); ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(cache->hasFocus());  // reached with Tab
  // A keyboard user saw no difference: the picture buttons drew no focus.
  EXPECT_NE(cache->grab().toImage(), unfocused);
  // A plain QPushButton clicks on Return only when it is a default or auto-default button, so this
  // is checked apart from Space or the mouse.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(cache, &enter);
  EXPECT_EQ(cache_opened, 1);
  last_opened->close();
  qp::testing::flush_deletes();
}

TEST_F(MainWindowTest, ProtectedCommandsStopWhenThePasswordCheckFails) {
  statistics_opened = cache_opened = 0;
  dialog_openers().statistics_window = [] { return open_test_window(statistics_opened); };
  dialog_openers().cache_dialog = [] { return open_test_window(cache_opened); };
  register_class("test_hidden_main", recording_proc);
  runtime.hidden_main_window = create_window("test_hidden_main", 0, "Quellport");
  // A stored password is what turns the check on. No answer is queued for it in this test, so each
  // protected command is stopped.
  write_text("esmtp", "ver", "stored-password-form");
  MainWindow& w = make_window();
  closes_seen = 0;
  status_bar().set_text(0, "Time left 00:01:00");
  // Disconnect is in the list too: without a password it empties the countdown text, so the
  // unchanged text below shows that it was stopped.
  for (int id : {BTN_STATISTICS, BTN_CACHE, CMD_CACHE, CMD_EXIT, BTN_CLOSE, BTN_DISCONNECT}) w.command(id);
  EXPECT_EQ(statistics_opened, 0);
  EXPECT_EQ(cache_opened, 0);
  EXPECT_EQ(closes_seen, 0);
  EXPECT_EQ(w.status_part(0)->text(), "Time left 00:01:00");
  // Not protected: the about window opens, once.
  w.command(BTN_ABOUT);
  w.command(CMD_ABOUT);
  int abouts = 0;
  // Adds one for each visible top-level window of that name; a closed window still waiting for
  // deletion is not counted.
  for (QWidget* top : QApplication::topLevelWidgets()) abouts += top->objectName() == "about" && top->isVisible();
  EXPECT_EQ(abouts, 1);
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "about") top->close();
  qp::testing::flush_deletes();
  destroy_window(runtime.hidden_main_window);
  runtime.hidden_main_window = 0;
}

std::vector<int> pages_opened;
TEST_F(MainWindowTest, SettingsItemsOpenTheSheetAtTheirPageUnlessItIsOpen) {
  pages_opened.clear();
  dialog_openers().settings_sheet = [](int page) -> QWidget* {
    pages_opened.push_back(page);
    last_opened = new QWidget;
    last_opened->setAttribute(Qt::WA_DeleteOnClose);
    last_opened->show();
    return last_opened;
  };
  MainWindow& w = make_window();
  // Item i opens page i; the two commands after it find the sheet open and add nothing. Seven
  // rounds therefore give 0 to 6, and the configure button, used with no sheet open, adds the
  // final 0.
  for (int i = 0; i < 7; ++i) {
    w.command(CMD_SETTINGS_FIRST + i);
    w.command(BTN_CONFIGURE);  // the sheet is open: ignored
    w.command(CMD_SETTINGS_FIRST);
    last_opened->close();
    qp::testing::flush_deletes();
  }
  w.command(BTN_CONFIGURE);
  last_opened->close();
  qp::testing::flush_deletes();
  EXPECT_EQ(pages_opened, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0}));
}

TEST_F(MainWindowTest, SelectAddressLetsTheUserPickAndStoresThePick) {
  // The two addresses get the indexes 0 and 1. The stored one is at index 1, so it must come up
  // preselected, and the queued answer 0 then replaces it with 127.0.0.2.
  setenv("QUELLPORT_ADDRESSES", "127.0.0.2,127.0.0.3", 1);
  write_text("main", "address", "127.0.0.3");
  MainWindow& w = make_window();
  dialogs_.address_answers.push_back(0);
  w.command(CMD_SELECT_ADDRESS);
  // Unset before the first ASSERT, which would leave the test early and let the variable reach the
  // tests after it.
  unsetenv("QUELLPORT_ADDRESSES");
  ASSERT_EQ(dialogs_.address_questions.size(), 1u);  // asked although the stored one is listed
  EXPECT_EQ(dialogs_.address_questions[0].preselected, 1);
  EXPECT_STREQ(runtime.machine_address.data(), "127.0.0.2");
  EXPECT_EQ(read_text("main", "address"), "127.0.0.2");
}

TEST_F(MainWindowTest, DisconnectEmptiesTheCountdownPart) {
  MainWindow& w = make_window();
  status_bar().set_text(0, "Time left 00:01:00");
  w.command(BTN_DISCONNECT);
  // Both the model and the label are checked, as the command has to clear the text where the
  // engine reads it and where the user sees it.
  EXPECT_EQ(status_bar().text(0), "");
  EXPECT_EQ(w.status_part(0)->text(), "");
}

TEST_F(MainWindowTest, CommandsSentToTheEngineWindowReachTheWidget) {
  statistics_opened = 0;
  dialog_openers().statistics_window = [] { return open_test_window(statistics_opened); };
  MainWindow& w = make_window();
  // The command id travels in the first parameter. send_message returns only after the handler has
  // run, so the counter can be read at once.
  send_message(w.handle(), WM_COMMAND, BTN_STATISTICS, 0);
  EXPECT_EQ(statistics_opened, 1);
  last_opened->close();
  qp::testing::flush_deletes();
}

TEST_F(MainWindowTest, HelpViewerCountsAsPresentUnlessItsInstallerWaits) {
  EXPECT_TRUE(help_viewer_present());
  // The help file alone changes nothing; only with the installer beside it does the answer depend
  // on the system.
  qp::testing::write_file(folder_.file("qlport.chm"), "x");
  EXPECT_TRUE(help_viewer_present());
  qp::testing::write_file(folder_.file("hhupd.exe"), "x");
  // Both files here: absent only when no viewer exists on the system.
  bool viewer = access("/usr/bin/xdg-open", F_OK) == 0 || access("/bin/xdg-open", F_OK) == 0;
  // The expected value is taken from the machine running the test, so it holds with or without
  // xdg-open installed.
  EXPECT_EQ(help_viewer_present(), viewer);
}

}  // namespace

// The statistics window, offscreen with the scripted facade: its controls and their enabling,
// one client's weekday and the combined listing over the day files of three clients, huge,
// binary and missing files, OK and Cancel, the layout formulas with the kept place and size,
// printing into a PDF file read back with pdftotext, and its opening from the main window.
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "logging/connection_listing.h"
#include "logging/connection_log.h"
#include "logging/day_files.h"
#include "logging/statistics_window.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "ui/password.h"
#include "layout_check.h"
#include "ui/text_printing.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::read_file;
using qp::testing::UiTest;
using qp::testing::write_file;

namespace {

enum : int {
  RECORDING = 1011, GROUP = 1015, ALL = 1013, INDIVIDUAL = 1014, CLIENTS = 1012, VIEW = 1002, PRINT = 1180,
  OK = 1, CANCEL = 2,
};
constexpr int DAY_IDS[7] = {1049, 1050, 1018, 1017, 1053, 1054, 1055};
enum : int { SUN, MON, TUE, WED, THU, FRI, SAT };

// What a program prints on standard output, "" when it cannot be run.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class StatisticsTest : public UiTest {
 protected:
  void TearDown() override {
    if (StatisticsWindow* w = statistics_window()) delete w;
    close_day_files();
    UiTest::TearDown();
  }
  void settings(const std::string& text) {
    write_file(settings_file_path(), text);
    profile_sync_changes();
  }
  void day_file(const std::string& client, int weekday, const std::string& bytes) {
    ASSERT_TRUE(make_folder(folder_.file(std::string(LOG_FOLDER) + "/" + client).c_str()));
    write_file(day_file_path(client.c_str(), weekday), bytes);
  }
  // Three clients, each with a Monday and a Saturday of its own.
  void three_clients() {
    for (const char* client : {"192.168.0.3", "192.168.0.10", "192.168.0.2"}) {
      day_file(client, MON, std::string("12/14/26 09:00 http://monday.test/") + client + " HTTP/1.0\r\n");
      day_file(client, SAT, std::string("12/19/26 10:00 http://saturday.test/") + client + " HTTP/1.0\r\n" +
                                "12/19/26 10:05 Request blocked\r\n");
    }
  }
  StatisticsWindow& open() {
    stats_ = static_cast<StatisticsWindow*>(open_statistics_window());
    EXPECT_NE(stats_, nullptr);
    return *stats_;
  }
  template <class T = QWidget>
  T* control(int id) const {
    T* c = stats_->findChild<T*>(QString::number(id));
    EXPECT_NE(c, nullptr) << "control " << id;
    return c;
  }
  QAbstractButton* day(int weekday) const { return control<QAbstractButton>(DAY_IDS[weekday]); }
  void click(int id) const { control<QAbstractButton>(id)->click(); }
  bool checked(int id) const { return control<QAbstractButton>(id)->isChecked(); }
  bool enabled(int id) const { return control(id)->isEnabled(); }
  bool any_day_down() const {
    for (int d = 0; d < 7; ++d)
      if (day(d)->isChecked()) return true;
    return false;
  }
  QString shown() const { return stats_->view()->toPlainText(); }
  std::string setting(const char* key) const {
    profile_sync_changes();
    return read_text("stats", key, "<missing>");
  }

  StatisticsWindow* stats_ = nullptr;
};

TEST_F(StatisticsTest, OpensWithItsControlsAndRecordingOff) {
  three_clients();
  StatisticsWindow& w = open();
  EXPECT_EQ(w.windowTitle(), "Connections");
  EXPECT_EQ(w.objectName(), "291");
  EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(w.windowIcon().isNull());
  EXPECT_TRUE(w.isVisible());

  const std::tuple<int, const char*, const char*> controls[] = {
      {RECORDING, "Enable logging of connections", "Enable recording of web connections"},
      {ALL, "Show all connections", "Show all connections"},
      {INDIVIDUAL, "Show individual connections", "Show a users connections"},
      {PRINT, "Print", "Print log"},
      {DAY_IDS[SUN], "Sun", "Sundays connections"},
      {DAY_IDS[MON], "Mon", "Mondays connections"},
      {DAY_IDS[TUE], "Tue", "Tuesdays connections"},
      {DAY_IDS[WED], "Wed", "Wednesdays connections"},
      {DAY_IDS[THU], "Thu", "Thursdays connections"},
      {DAY_IDS[FRI], "Fri", "Fridays connections"},
      {DAY_IDS[SAT], "Sat", "Saturdays connections"},
      {OK, "OK", ""},
      {CANCEL, "Cancel", ""},
  };
  for (const auto& [id, text, hint] : controls) {
    EXPECT_EQ(control<QAbstractButton>(id)->text(), text) << id;
    EXPECT_EQ(control(id)->toolTip(), hint) << id;
  }
  EXPECT_EQ(control<QGroupBox>(GROUP)->title(), "User Connections");
  EXPECT_EQ(control(CLIENTS)->toolTip(), "Select users IP address");
  EXPECT_EQ(control(VIEW)->toolTip(), "Web connections made");
  QPlainTextEdit* view = w.view();
  EXPECT_TRUE(view->isReadOnly());
  EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(view->palette().color(QPalette::Text), QColor(0, 0, 185));
  EXPECT_EQ(view->palette().color(QPalette::Base), QColor(255, 255, 225));

  // "use" is 0: everything but OK and Cancel is off; all connections, no day chosen.
  EXPECT_FALSE(checked(RECORDING));
  for (int id : std::initializer_list<int>{GROUP, ALL, INDIVIDUAL, CLIENTS, VIEW, PRINT, DAY_IDS[SUN], DAY_IDS[SAT]})
    EXPECT_FALSE(enabled(id)) << id;
  for (int id : {RECORDING, OK, CANCEL}) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_TRUE(checked(ALL));
  EXPECT_FALSE(checked(INDIVIDUAL));
  EXPECT_FALSE(any_day_down());

  // The clients, sorted, the first selected.
  auto* clients = control<QComboBox>(CLIENTS);
  ASSERT_EQ(clients->count(), 3);
  EXPECT_EQ(clients->itemText(0), "192.168.0.10");
  EXPECT_EQ(clients->itemText(1), "192.168.0.2");
  EXPECT_EQ(clients->itemText(2), "192.168.0.3");
  EXPECT_EQ(clients->currentIndex(), 0);

  // Its size and place: the defaults, centred.
  EXPECT_EQ(w.outer_rect().size(), QSize(400, 360));
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(w.outer_rect().topLeft(), QPoint(area.x() + (area.width() - 400) / 2, area.y() + (area.height() - 360) / 2));

  // One at a time.
  EXPECT_EQ(open_statistics_window(), nullptr);
  EXPECT_EQ(statistics_window(), &w);
}

TEST_F(StatisticsTest, OneClientsWeekdayOrAllClientsListedTogether) {
  settings("[stats]\nuse=1\n");
  three_clients();
  StatisticsWindow& w = open();
  for (int id : std::initializer_list<int>{GROUP, ALL, INDIVIDUAL, VIEW, PRINT, DAY_IDS[MON]}) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_FALSE(enabled(CLIENTS));  // while all connections are shown

  // All connections, Saturday: the combined listing, built, shown and deleted.
  day(SAT)->click();
  EXPECT_TRUE(day(SAT)->isChecked());
  std::string listing = "Full Web Connection Listing\r\n";
  for (const char* client : {"192.168.0.10", "192.168.0.2", "192.168.0.3"})
    listing += std::string("\r\n[") + client + "]\r\n\r\n" + read_file(day_file_path(client, SAT));
  EXPECT_EQ(shown(), QString::fromStdString(listing).replace("\r\n", "\n"));
  EXPECT_FALSE(std::filesystem::exists(program_path(LISTING_FILE)));
  day(SUN)->click();  // no Sunday files: each client says so
  EXPECT_EQ(shown(), "Full Web Connection Listing\n\n[192.168.0.10]\n\nNo log data available\n\n[192.168.0.2]\n\n"
                     "No log data available\n\n[192.168.0.3]\n\nNo log data available\n");

  // Individual connections: the list is on; switching empties the view and lifts the days.
  click(INDIVIDUAL);
  EXPECT_TRUE(enabled(CLIENTS));
  EXPECT_EQ(shown(), "");
  EXPECT_FALSE(any_day_down());
  day(MON)->click();
  EXPECT_EQ(shown(), "12/14/26 09:00 http://monday.test/192.168.0.10 HTTP/1.0\n");
  // Another client: empty until a day is chosen again.
  QTest::keyClick(control(CLIENTS), Qt::Key_Down);
  EXPECT_EQ(control<QComboBox>(CLIENTS)->currentText(), "192.168.0.2");
  EXPECT_EQ(shown(), "");
  EXPECT_FALSE(any_day_down());
  day(SAT)->click();
  EXPECT_EQ(shown(), "12/19/26 10:00 http://saturday.test/192.168.0.2 HTTP/1.0\n12/19/26 10:05 Request blocked\n");
  day(TUE)->click();
  EXPECT_EQ(shown(), "No log data available");
  EXPECT_TRUE(day(TUE)->isChecked());
  EXPECT_FALSE(day(SAT)->isChecked());
  click(ALL);
  EXPECT_EQ(shown(), "");
  EXPECT_FALSE(enabled(CLIENTS));

  // Recording switched off in the window: the controls follow at once.
  click(RECORDING);
  for (int id : std::initializer_list<int>{GROUP, ALL, INDIVIDUAL, CLIENTS, VIEW, PRINT, DAY_IDS[MON]}) EXPECT_FALSE(enabled(id)) << id;
  click(RECORDING);
  EXPECT_TRUE(enabled(DAY_IDS[MON]));
}

TEST_F(StatisticsTest, NoClientsShowNothingAndBadFilesNeverStopIt) {
  settings("[stats]\nuse=1\n");
  {
    StatisticsWindow& w = open();
    EXPECT_EQ(control<QComboBox>(CLIENTS)->count(), 0);
    day(MON)->click();
    EXPECT_EQ(shown(), "");
    click(INDIVIDUAL);
    day(MON)->click();
    EXPECT_EQ(shown(), "");
    delete &w;
  }

  // A binary file: every byte shown, a zero byte too, and what follows it.
  day_file("10.0.0.1", MON, std::string("before\0after\r\n\xff\xfe end\r\n", 22));
  // A huge one (100 MB, sparse): its beginning, never the whole.
  day_file("10.0.0.2", MON, "the first line of a huge file\r\n");
  ASSERT_EQ(::truncate(day_file_path("10.0.0.2", MON).c_str(), 100ll << 20), 0);
  // Odd names: a file among the folders, a name with spaces and brackets.
  write_file(folder_.file(std::string(LOG_FOLDER) + "/stray.txt"), "x");
  day_file("odd [name] here", MON, "odd\r\n");
  open();
  click(INDIVIDUAL);
  day(MON)->click();
  QString binary = shown();
  EXPECT_TRUE(binary.startsWith(QStringLiteral("before") + QChar(QChar::ReplacementCharacter) + "after\n")) << binary.toStdString();
  EXPECT_TRUE(binary.endsWith(" end\n"));
  QTest::keyClick(control(CLIENTS), Qt::Key_Down);
  day(MON)->click();
  EXPECT_TRUE(shown().startsWith("the first line of a huge file\n"));
  EXPECT_EQ(static_cast<std::size_t>(shown().size()), view_length(100ull << 20) - 1);  // less the CR
  QTest::keyClick(control(CLIENTS), Qt::Key_Down);
  day(MON)->click();
  EXPECT_EQ(shown(), "odd\n");
  QTest::keyClick(control(CLIENTS), Qt::Key_Down);
  day(MON)->click();
  EXPECT_EQ(shown(), "No log data available");

  // All of them together: the huge one ends the listing once the view has all it takes.
  click(ALL);
  day(MON)->click();
  EXPECT_TRUE(shown().startsWith("Full Web Connection Listing\n\n[10.0.0.1]\n\nbefore"));
  EXPECT_LE(static_cast<std::size_t>(shown().size()), VIEW_TEXT_MAX);
  EXPECT_FALSE(std::filesystem::exists(program_path(LISTING_FILE)));

  // log.qsl cannot be made: nothing is shown.
  ASSERT_TRUE(make_folder(program_path(LISTING_FILE).c_str()));
  day(SUN)->click();
  EXPECT_EQ(shown(), "");
}

TEST_F(StatisticsTest, OkWritesRecordingAndCancelWritesNothing) {
  open();
  click(RECORDING);
  click(CANCEL);
  EXPECT_EQ(statistics_window(), nullptr);  // closed and gone
  EXPECT_EQ(setting("use"), "<missing>");

  open();
  EXPECT_FALSE(checked(RECORDING));
  click(RECORDING);
  click(OK);
  EXPECT_EQ(statistics_window(), nullptr);
  EXPECT_EQ(setting("use"), "1");

  open();
  EXPECT_TRUE(checked(RECORDING));
  click(RECORDING);
  stats_->close();  // the close box is Cancel
  EXPECT_EQ(setting("use"), "1");
  open();
  click(RECORDING);
  click(OK);
  EXPECT_EQ(setting("use"), "0");
}

TEST_F(StatisticsTest, TheLayoutFollowsEverySizeChangeAndThePlaceIsKept) {
  StatisticsWindow& w = open();
  for (QSize outer : {QSize(640, 480), QSize(1000, 700), QSize(400, 360), QSize(300, 200)}) {
    w.place_outer(QRect(w.outer_rect().topLeft(), outer));
    QCoreApplication::processEvents();
    const int W = std::max(outer.width(), 400);
    const int H = std::max(outer.height(), 360);
    EXPECT_EQ(w.outer_rect().size(), QSize(W, H)) << "kept at least 400 x 360";
    EXPECT_EQ(control(GROUP)->geometry(), QRect(3, 30, W - 15, H - 110)) << W << "x" << H;
    EXPECT_EQ(control(VIEW)->geometry(), QRect(10, 110, W - 30, H - 195)) << W << "x" << H;
    EXPECT_EQ(control(PRINT)->pos(), QPoint(4, H - 75));
    EXPECT_EQ(control(OK)->pos(), QPoint(W - 170, H - 75));
    EXPECT_EQ(control(CANCEL)->pos(), QPoint(W - 88, H - 75));
    // Every text whole ("Show individual connections" was cut by the client list).
    EXPECT_EQ(qp::testing::layout_faults(&w), std::vector<std::string>{}) << W << "x" << H;
    EXPECT_EQ(setting("width"), std::to_string(W));
    EXPECT_EQ(setting("height"), std::to_string(H));
  }
  QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  w.move(50, 60);
  QCoreApplication::processEvents();
  EXPECT_EQ(setting("left"), "50");
  EXPECT_EQ(setting("top"), "60");
  // Too near the screen's right or bottom edge: that one is not kept.
  w.move(screen.width() - 20, 70);
  QCoreApplication::processEvents();
  EXPECT_EQ(setting("left"), "50");
  EXPECT_EQ(setting("top"), "70");
  delete &w;

  // The next opening takes what was kept.
  settings("[stats]\ntop=80\nleft=90\nwidth=500\nheight=420\n");
  StatisticsWindow& again = open();
  EXPECT_EQ(again.outer_rect(), QRect(90, 80, 500, 420));
  EXPECT_EQ(control(VIEW)->geometry(), QRect(10, 110, 470, 225));
}

// A printer whose width fits ten characters: the line breaking's rules, case by case.
TEST(TextPrinting, ALineIsBrokenAtASpaceInTheSecondHalfOfWhatFits) {
  auto ten = [](QStringView text) { return text.size() <= 10; };
  const std::pair<const char*, QStringList> cases[] = {
      {"", {""}},
      {"short line", {"short line"}},
      {"aaaaaa bbbbbbbbb", {"aaaaaa", "bbbbbbbbb"}},       // the space in the second half
      {"aaaa bbbbbbbbb", {"aaaa bbbbb", "bbbb"}},          // in the first half: cut where it stops fitting
      {"aaaaaaaaaaaaaaaaaaaaaaa", {"aaaaaaaaaa", "aaaaaaaaaa", "aaa"}},
      {"aaaaaa  \t  bbbbbb", {"aaaaaa  \t", "bbbbbb"}},   // the spaces and tabs after the break are skipped
      {"aaaaaaaaaa bbb", {"aaaaaaaaaa", "bbb"}},           // it fits exactly; the space goes
      {"aaaaaaa\tbbbbbbb", {"aaaaaaa", "bbbbbbb"}},        // a tab breaks too
  };
  for (const auto& [line, pieces] : cases) EXPECT_EQ(break_line(line, ten), pieces) << line;
  // A character wider than the page is still printed, one per piece.
  auto none = [](QStringView text) { return text.isEmpty(); };
  EXPECT_EQ(break_line("abc", none), (QStringList{"a", "b", "c"}));

  // A line of a megabyte: each piece is measured about its own length, never the whole rest.
  std::size_t measured = 0;
  auto counted = [&](QStringView text) {
    measured += static_cast<std::size_t>(text.size());
    return text.size() <= 80;
  };
  QString huge(1 << 20, u'x');
  QStringList pieces = break_line(huge, counted);
  EXPECT_EQ(pieces.size(), ((1 << 20) + 79) / 80);
  EXPECT_EQ(pieces.join(QString()), huge);
  EXPECT_LT(measured, 20u * (1u << 20));
}

TEST_F(StatisticsTest, PrintsTheViewIntoAPdfFileBreakingLongLinesAtASpace) {
  settings("[stats]\nuse=1\n");
  // A 300-character line of words of 3 to 9 letters.
  std::string longest;
  for (int i = 0; longest.size() < 300; ++i) {
    if (!longest.empty()) longest += ' ';
    longest += std::string(3 + i % 7, static_cast<char>('a' + i % 26));
  }
  longest.resize(300);
  while (longest.back() == ' ') longest.back() = 'z';
  day_file("10.0.0.1", WED, "12/16/26 08:00 first line\r\n" + longest + "\r\n12/16/26 08:01 last line\r\n");
  open();
  click(INDIVIDUAL);

  // A view of one line (or none) is not printed: no dialog.
  click(PRINT);
  EXPECT_EQ(dialogs_.print_dialogs, 0);
  day(WED)->click();
  ASSERT_EQ(stats_->view()->document()->blockCount(), 4);  // three lines and the empty one after

  // Cancelled: nothing printed.
  std::string pdf = folder_.file("printed.pdf");
  click(PRINT);
  EXPECT_EQ(dialogs_.print_dialogs, 1);
  EXPECT_FALSE(std::filesystem::exists(pdf));

  // Printed into a PDF file, twice over.
  dialogs_.print_answers.push_back({1, 2, pdf});
  click(PRINT);
  ASSERT_TRUE(std::filesystem::exists(pdf));
  std::string info = output_of("pdfinfo '" + pdf + "'");
  ASSERT_FALSE(info.empty()) << "pdfinfo (poppler-utils) is needed";
  EXPECT_NE(info.find("Web Connection Log"), std::string::npos) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +2\n"))) << info;

  std::string text = output_of("pdftotext -f 1 -l 1 '" + pdf + "' -");
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string line = std::regex_replace(text.substr(from, to - from), std::regex("[ \f]+"), " ");
    // The font's ligatures come back as ligature characters.
    for (const auto& [ligature, letters] : {std::pair<const char*, const char*>{"\uFB00", "ff"}, {"\uFB01", "fi"},
                                            {"\uFB02", "fl"}, {"\uFB03", "ffi"}, {"\uFB04", "ffl"}})
      line = std::regex_replace(line, std::regex(ligature), letters);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    from = to + 1;
  }
  ASSERT_GE(lines.size(), 4u) << text;
  EXPECT_EQ(lines.front(), "12/16/26 08:00 first line");
  EXPECT_EQ(lines.back(), "12/16/26 08:01 last line");
  std::vector<std::string> pieces(lines.begin() + 1, lines.end() - 1);
  ASSERT_GE(pieces.size(), 2u) << text;  // broken at all
  std::string joined;
  std::size_t widest = 0;
  for (const auto& p : pieces) {
    joined += (joined.empty() ? "" : " ") + p;
    widest = std::max(widest, p.size());
  }
  EXPECT_EQ(joined, longest);  // broken between words only, nothing lost
  // Each break is near the right edge: no piece but the last falls short by more than a word.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].size() + 10, widest) << pieces[i];
}

// From the main window's Statistics button, behind the password, one window at a time; the
// program's exit closes it.
TEST_F(StatisticsTest, TheStatisticsButtonOpensItAfterThePasswordCheck) {
  dialog_openers().statistics_window = open_statistics_window;
  write_text("esmtp", "ver", password_stored_form("pw").c_str());
  auto* main_window = new MainWindow;  // the exit steps below take it
  MainWindow& main = *main_window;
  dialogs_.entry_answers.push_back({1, "wrong"});
  main.command(BTN_STATISTICS);
  EXPECT_EQ(statistics_window(), nullptr);

  forget_wrong_answers();
  dialogs_.entry_answers.push_back({1, "pw"});
  main.command(BTN_STATISTICS);
  StatisticsWindow* w = statistics_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(main.dialog_open(BTN_STATISTICS));
  dialogs_.entry_answers.push_back({1, "pw"});
  main.command(BTN_STATISTICS);  // ignored: the one that is open stays the only one
  EXPECT_EQ(statistics_window(), w);

  QPointer<MainWindow> alive(main_window);
  destroy_window(main.handle());
  qp::testing::flush_deletes();
  EXPECT_EQ(statistics_window(), nullptr);
  EXPECT_TRUE(alive.isNull());
}

}  // namespace

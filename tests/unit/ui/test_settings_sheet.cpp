// The settings sheet: its seven tabs, opening at a page, one sheet at a time, Apply, OK and
// Cancel over pages that plug in, Help opening the shown page's topic.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include "ui/documents.h"
#include "ui/settings_sheet.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

// Shared by the probe pages and cleared in SetUp. Comparing the whole list shows the order of the
// calls and also that no others were made.
std::vector<std::string> events;  // "load 3", "apply 3" in the order they came

// A page of its own for the sheet's rules: an edit it writes to [test] "pageN", refusing "bad".
template <int N>
class ProbePage final : public SettingsPage {
 public:
  // Builds the widgets but reads no settings; that waits for load(). Both widgets are alike to the
  // sheet except that changes to the check box are ignored.
  ProbePage() {
    auto* layout = new QVBoxLayout(this);
    edit = new QLineEdit(this);
    edit->setObjectName("edit");
    layout->addWidget(edit);
    quiet = new QCheckBox("not a change", this);
    quiet->setObjectName("quiet");
    layout->addWidget(quiet);
    ignore_changes(quiet);
  }
  // Called when the sheet first shows the page, not when it comes back to it.
  void load() override {
    events.push_back("load " + std::to_string(N));
    edit->setText(QString::fromStdString(read_text("test", key().c_str(), "")));  // not a change
  }
  // Logged before the text is checked, so a refused attempt shows in the events too. On false the
  // sheet must stay open and show this page.
  bool apply() override {
    events.push_back("apply " + std::to_string(N));
    if (edit->text() == "bad") {
      message_box("Bad text", "Warning", MB_OK);
      focus_field(edit, true);
      return false;
    }
    // An empty text is written as well, which lets a test tell a page applied without edits from
    // one not applied.
    write_text("test", key().c_str(), edit->text().toStdString().c_str());
    return true;
  }
  std::string key() const { return "page" + std::to_string(N); }
  QLineEdit* edit = nullptr;
  QCheckBox* quiet = nullptr;
};

// A template function gives each page number a plain function of its own, which is what
// set_settings_page_maker takes.
template <int N>
SettingsPage* make_probe() {
  return new ProbePage<N>;
}

// The cast is unchecked: it is right only for pages 0, 1 and 6, and only while their probe makers
// are set.
template <int N>
ProbePage<N>* probe(SettingsSheet* sheet) {
  return static_cast<ProbePage<N>*>(sheet->page(N));
}

std::vector<std::string> opened_documents;
// Takes the place of the real document opener, so Help starts no viewer. It reports success and
// keeps the path for the test.
bool record_document(const char* path) {
  opened_documents.emplace_back(path);
  return true;
}

class SheetTest : public UiTest {
 protected:
  // Only pages 0, 1 and 6 become probes; the other four stay as the sheet builds them and log no
  // events.
  void SetUp() override {
    UiTest::SetUp();
    events.clear();
    set_settings_page_maker(0, make_probe<0>);
    set_settings_page_maker(1, make_probe<1>);
    set_settings_page_maker(6, make_probe<6>);
  }
  // Removes a sheet that a test left open, then clears the makers and the opener, so that the next
  // test does not start with this one's.
  void TearDown() override {
    if (SettingsSheet* s = settings_sheet()) delete s;
    for (int n = 0; n < SETTINGS_PAGES; ++n) set_settings_page_maker(n, nullptr);
    set_document_opener(nullptr);
    UiTest::TearDown();
  }
  // With a sheet already open this fails the expectation and returns null, so callers that go on
  // to use the result must have closed the earlier one.
  SettingsSheet* open(int page) {
    QWidget* w = open_settings_sheet(page);
    EXPECT_NE(w, nullptr);
    return static_cast<SettingsSheet*>(w);
  }
};

TEST_F(SheetTest, HasTheSevenPagesInOrderAndOpensAtTheStartPage) {
  const char* titles[] = {"Connections",         "Services",    "Email and News", "User Services",
                          "Access Restrictions", "Web Filters", "Options"};
  for (int start = 0; start < SETTINGS_PAGES; ++start) {
    events.clear();
    SettingsSheet* sheet = open(start);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle(), "Server Settings");
    EXPECT_TRUE(sheet->isVisible());
    ASSERT_EQ(sheet->tabs()->count(), 7);
    for (int n = 0; n < 7; ++n) EXPECT_EQ(sheet->tabs()->tabText(n), titles[n]) << n;
    EXPECT_EQ(sheet->current_page(), start);
    // Only the page shown has been read; a probe page says when.
    for (int n = 0; n < 7; ++n) EXPECT_EQ(sheet->page(n)->loaded(), n == start) << start << " " << n;
    std::vector<std::string> expected;
    // Only the probes log their loading: a start at page 2 expects an empty list, a start at page
    // 6 just "load 6".
    if (start == 0 || start == 1 || start == 6) expected.push_back("load " + std::to_string(start));
    EXPECT_EQ(events, expected);
    EXPECT_EQ(dialogs_.wait_cursor_depth, 0);  // the busy cursor is gone before it shows
    sheet->close();
    // Closing leaves the deletion to the event loop; without this the sheet would still be
    // registered and the next round could not open its own.
    qp::testing::flush_deletes();
    EXPECT_EQ(settings_sheet(), nullptr);
  }
  EXPECT_STREQ(settings_page_help(0), "qlport.chm::connections.htm");
  EXPECT_STREQ(settings_page_help(6), "qlport.chm::options.htm");
}

TEST_F(SheetTest, ASecondRequestWhileOpenIsIgnored) {
  MainWindow& w = make_window();
  // The main window opens the sheet through this hook, so its commands reach the real function
  // here.
  dialog_openers().settings_sheet = open_settings_sheet;
  w.command(CMD_SETTINGS_FIRST + 1);
  SettingsSheet* sheet = settings_sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(open_settings_sheet(3), nullptr);
  w.command(BTN_CONFIGURE);
  w.command(CMD_SETTINGS_FIRST + 6);
  EXPECT_EQ(settings_sheet(), sheet);
  EXPECT_EQ(sheet->current_page(), 1);
  int sheets = 0;
  // Counts the sheets by object name, each match adding 1, to catch a second window that
  // settings_sheet() would not show.
  for (QWidget* top : QApplication::topLevelWidgets()) sheets += top->objectName() == "settings";
  EXPECT_EQ(sheets, 1);
  sheet->cancel_button()->click();
  qp::testing::flush_deletes();
  // Closed: the next request opens one again, at its own page.
  w.command(CMD_SETTINGS_FIRST + 6);
  ASSERT_NE(settings_sheet(), nullptr);
  EXPECT_EQ(settings_sheet()->current_page(), 6);
}

TEST_F(SheetTest, ApplyIsEnabledByAChangeAndWritesEveryPageShown) {
  SettingsSheet* sheet = open(0);
  EXPECT_FALSE(sheet->apply_button()->isEnabled());
  probe<0>(sheet)->quiet->click();  // a control whose change is not one
  EXPECT_FALSE(sheet->apply_button()->isEnabled());
  probe<0>(sheet)->edit->setText("zero");
  EXPECT_TRUE(probe<0>(sheet)->changed());
  EXPECT_TRUE(sheet->apply_button()->isEnabled());
  // Showing page 6 is enough to have it applied: Apply goes through the pages that were read,
  // changed or not, hence "apply 6" below.
  sheet->show_page(6);  // read, not changed
  sheet->apply_button()->click();
  EXPECT_EQ(events, (std::vector<std::string>{"load 0", "load 6", "apply 0", "apply 6"}));
  EXPECT_EQ(read_text("test", "page0"), "zero");
  // Page 6 was written with its empty text, while page 1, not shown, has no key at all and gives
  // the default.
  EXPECT_EQ(read_text("test", "page6", "missing"), "");
  EXPECT_EQ(read_text("test", "page1", "never shown"), "never shown");
  EXPECT_FALSE(sheet->apply_button()->isEnabled());
  EXPECT_FALSE(probe<0>(sheet)->changed());
  EXPECT_TRUE(sheet->isVisible());
}

TEST_F(SheetTest, TheKeyboardTurnsThePagesFromAnywhereAndAltAApplies) {
  SettingsSheet* sheet = open(0);
  sheet->activateWindow();
  // Activation arrives through the event loop, so it is awaited for at most 100 rounds; the keys
  // below depend on the sheet being the active window.
  for (int i = 0; i < 100 && QApplication::activeWindow() != sheet; ++i) QApplication::processEvents();
  ASSERT_EQ(QApplication::activeWindow(), sheet);
  // From the sheet's own buttons too: there the tab widget's keys did nothing.
  sheet->help_button()->setFocus();
  QTest::keyClick(sheet->help_button(), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(sheet->current_page(), 1);
  // Sent to whichever widget has the focus now, as turning the page may move it. Two steps back
  // lead from page 1 to 0 and on to 6.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(sheet->current_page(), SETTINGS_PAGES - 1);  // round from the first to the last
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(sheet->current_page(), 0);
  probe<0>(sheet)->edit->setText("typed");
  ASSERT_TRUE(sheet->apply_button()->isEnabled());
  QTest::keyClick(probe<0>(sheet)->edit, Qt::Key_A, Qt::AltModifier);
  // A mnemonic presses its button and lets it go a moment later.
  for (int i = 0; i < 100 && sheet->apply_button()->isEnabled(); ++i) QTest::qWait(10);
  EXPECT_EQ(read_text("test", "page0"), "typed");
  EXPECT_FALSE(sheet->apply_button()->isEnabled());
  EXPECT_TRUE(sheet->isVisible());
}

TEST_F(SheetTest, ARefusingPageIsShownAndTheNextAttemptWorks) {
  SettingsSheet* sheet = open(1);
  probe<1>(sheet)->edit->setText("bad");
  sheet->show_page(6);
  probe<6>(sheet)->edit->setText("six");
  // OK applies the pages in tab order and stops at the first refusal, so page 6 is not even asked.
  sheet->ok_button()->click();  // page 1 refuses: the sheet stays, on page 1, page 6 untouched
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, "Bad text");
  EXPECT_EQ(settings_sheet(), sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->current_page(), 1);
  EXPECT_EQ(sheet->focusWidget(), probe<1>(sheet)->edit);
  EXPECT_EQ(probe<1>(sheet)->edit->selectedText(), "bad");
  EXPECT_EQ(read_text("test", "page6", "unwritten"), "unwritten");
  EXPECT_TRUE(sheet->apply_button()->isEnabled());

  probe<1>(sheet)->edit->setText("one");
  sheet->ok_button()->click();
  qp::testing::flush_deletes();
  EXPECT_EQ(settings_sheet(), nullptr);
  EXPECT_EQ(read_text("test", "page1"), "one");
  EXPECT_EQ(read_text("test", "page6"), "six");
  // The first OK gives one "apply 1", the second "apply 1" and "apply 6". There is no second "load
  // 1": returning to a refusing page must not read it again and lose the edit.
  EXPECT_EQ(events, (std::vector<std::string>{"load 1", "load 6", "apply 1", "apply 1", "apply 6"}));
}

TEST_F(SheetTest, CancelWritesNothing) {
  write_text("test", "page0", "kept");
  // The file is compared as a whole, so a stray key in another section would be noticed too.
  std::string before = qp::testing::read_file(settings_file_path());
  SettingsSheet* sheet = open(0);
  probe<0>(sheet)->edit->setText("changed");
  sheet->show_page(1);
  probe<1>(sheet)->edit->setText("changed too");
  sheet->cancel_button()->click();
  qp::testing::flush_deletes();
  EXPECT_EQ(settings_sheet(), nullptr);
  EXPECT_EQ(qp::testing::read_file(settings_file_path()), before);
  EXPECT_EQ(events, (std::vector<std::string>{"load 0", "load 1"}));
}

TEST_F(SheetTest, CancelOnTheBuiltPagesWritesNothing) {
  // Without a maker the sheet builds its own pages, so this test runs the real ones.
  for (int n : {0, 1, 6}) set_settings_page_maker(n, nullptr);
  write_text("ProxyServices", "usesocks", "0");
  write_text("ProxyServices", "usepna", "0");
  std::string before = qp::testing::read_file(settings_file_path());
  SettingsSheet* sheet = open(0);
  for (int n : {0, 1, 6}) {
    sheet->show_page(n);
    // Every edit and check box of the page changed.
    for (QLineEdit* e : sheet->page(n)->findChildren<QLineEdit*>())
      if (!e->isReadOnly()) e->setText(e->text() + "1");
    // A click on a disabled check box does nothing, so boxes are changed only as far as a user
    // could.
    for (QCheckBox* c : sheet->page(n)->findChildren<QCheckBox*>()) c->click();
    EXPECT_TRUE(sheet->page(n)->changed()) << n;
  }
  sheet->cancel_button()->click();
  qp::testing::flush_deletes();
  EXPECT_EQ(settings_sheet(), nullptr);
  EXPECT_EQ(qp::testing::read_file(settings_file_path()), before);
}

TEST_F(SheetTest, HelpOpensTheShownPagesTopic) {
  opened_documents.clear();
  set_document_opener(record_document);
  SettingsSheet* sheet = open(0);
  const char* pages[] = {"connections", "services",  "email_and_news", "user_services",
                         "access_restrictions", "web_filters", "options"};
  for (int n = 0; n < 7; ++n) {
    sheet->show_page(n);
    sheet->help_button()->click();
    // One more document per click. Being an assert, it also keeps back() below from being called
    // on an empty list.
    ASSERT_EQ(opened_documents.size(), static_cast<std::size_t>(n + 1));
    std::string expected = std::string("/help/") + pages[n] + ".htm";
    // Only the end of the path is compared, such as "/help/services.htm", since the folder before
    // it depends on where the program lies.
    EXPECT_EQ(opened_documents.back().substr(opened_documents.back().size() - expected.size()), expected);
  }
  EXPECT_TRUE(sheet->isVisible());
}

TEST_F(SheetTest, TheProgramsExitClosesAnOpenSheet) {
  auto* w = new MainWindow;  // the exit steps take it
  dialog_openers().settings_sheet = open_settings_sheet;
  w->command(CMD_SETTINGS_FIRST);
  ASSERT_NE(settings_sheet(), nullptr);
  probe<0>(settings_sheet())->edit->setText("typed, never applied");
  // The main window is destroyed without Cancel or OK being pressed; the sheet has to go with it
  // and drop the typed text.
  destroy_window(w->handle());
  qp::testing::flush_deletes();
  EXPECT_EQ(settings_sheet(), nullptr);
  EXPECT_EQ(read_text("test", "page0", "unwritten"), "unwritten");
}

}  // namespace

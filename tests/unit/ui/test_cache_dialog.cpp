// The Cache Settings dialog, offscreen with the scripted facade: what it shows on opening, its
// enabling rules, the gauge and its scale, Browse, OK (with an empty location) and Cancel,
// Empty Cache, and its opening from the Cache menu behind the password.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <filesystem>

#include "cache/cache_settings_dialog.h"
#include "cache/store.h"
#include "ui/password.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;
using qp::testing::write_file;

namespace {

// Each test writes the [caching] section first and then builds the dialog, which takes its values
// on opening. It works the controls through their object names and reads ps.ini back to see what
// was stored. Where a test checks visibility it calls show() first, since isVisible() is false for
// a dialog not yet shown.
class CacheDialogTest : public UiTest {
 protected:
  // The keys go in as they stand, straight after the section header, so each one must bring its
  // own line end. An empty string leaves a [caching] section without keys, which is how the
  // defaults are tested.
  void write_caching(const std::string& keys) {
    write_file(folder_.file("ps.ini"), "[main]\nstarted=1\n[caching]\n" + keys);
  }
  // A child that is not found is reported by its name. EXPECT is used because ASSERT returns
  // without a value and so cannot stand in a function that returns a pointer.
  template <typename W>
  W* get(CacheSettingsDialog& d, const char* name) {
    W* w = d.findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QPushButton* button(CacheSettingsDialog& d, const char* name) { return get<QPushButton>(d, name); }
  // The marker tells a key that was not written from one that was written empty.
  std::string caching(const char* key) { return read_text("caching", key, "<missing>"); }
};

TEST_F(CacheDialogTest, OpensWithTheSettingsAndTheirDefaults) {
  write_caching("");
  CacheSettingsDialog d;
  EXPECT_EQ(d.windowTitle(), "Cache Settings");
  EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(get<QCheckBox>(d, "enable_cache")->isChecked());
  EXPECT_TRUE(get<QRadioButton>(d, "never_check")->isChecked());
  EXPECT_EQ(get<QSpinBox>(d, "days")->text(), "2");
  EXPECT_EQ(get<QSpinBox>(d, "size")->text(), "5");
  EXPECT_EQ(get<QLineEdit>(d, "location")->text().toStdString(), program_folder());
  EXPECT_EQ(get<QSpinBox>(d, "days")->minimum(), 1);
  EXPECT_EQ(get<QSpinBox>(d, "days")->maximum(), 32000);
  EXPECT_EQ(get<QSpinBox>(d, "size")->maximum(), 999);
  // Pairs of object name and tool tip.
  const char* tips[][2] = {{"enable_cache", "Enable caching of web content"},
                           {"never_check", "Always use the cache copy"},
                           {"check_if_older", "Check if cache copy is old"},
                           {"always_check", "Always compare cache copy against original"},
                           {"days", "Number of days before cached version is rechecked"},
                           {"location", "Location of cache on hard drive"},
                           {"browse", "Select location of cache on hard drive"},
                           {"size", "Maximum storage to use for cache"},
                           {"gauge", "Current size of cache"},
                           {"empty_cache", "Empty cache"}};
  for (auto& t : tips) {
    QWidget* w = d.findChild<QWidget*>(t[0]);
    // Stops the test here, because the next line reads through the pointer.
    ASSERT_NE(w, nullptr) << t[0];
    EXPECT_EQ(w->toolTip().toStdString(), t[1]);
  }
}

TEST_F(CacheDialogTest, EachPolicyChecksItsButtonAndAnUnknownOneNone) {
  struct Case {
    const char* type;
    // Type 7 matches none of the three buttons, so all three are expected unchecked.
    bool never, older, always;
  } cases[] = {{"0", true, false, false}, {"1", false, true, false}, {"2", false, false, true}, {"7", false, false, false}};
  for (const Case& c : cases) {
    write_caching(std::string("usecache=1\ntype=") + c.type + "\nfolder=/srv/.cache/\n");
    CacheSettingsDialog d;
    EXPECT_EQ(get<QRadioButton>(d, "never_check")->isChecked(), c.never) << c.type;
    EXPECT_EQ(get<QRadioButton>(d, "check_if_older")->isChecked(), c.older) << c.type;
    EXPECT_EQ(get<QRadioButton>(d, "always_check")->isChecked(), c.always) << c.type;
    // The cache folder as the cache sees it: a trailing "/" and a leading "." go.
    EXPECT_EQ(get<QLineEdit>(d, "location")->text(), "/srv/.cache");
    // The location is filled, so OK is not held up by the empty folder check. For type 7 no button
    // is checked and the stored 7 must come through unchanged.
    button(d, "ok")->click();
    EXPECT_EQ(caching("type"), c.type) << "OK writes a type only when a button is checked";
  }
}

TEST_F(CacheDialogTest, TheSwitchAndTheSecondPolicyGovernWhatIsEnabled) {
  write_caching("usecache=0\ntype=0\n");
  CacheSettingsDialog d;
  // The controls the switch is expected to govern. The days field is among them, but it needs the
  // second policy as well as the switch.
  const char* governed[] = {"never_check", "check_if_older", "always_check", "days", "location", "size", "empty_cache"};
  for (const char* name : governed) EXPECT_FALSE(d.findChild<QWidget*>(name)->isEnabled()) << name;
  get<QCheckBox>(d, "enable_cache")->click();
  // The stored policy is 0, so turning the switch on enables the whole list except the days field.
  for (const char* name : governed)
    EXPECT_EQ(d.findChild<QWidget*>(name)->isEnabled(), std::string(name) != "days") << name;
  get<QRadioButton>(d, "check_if_older")->click();
  EXPECT_TRUE(get<QSpinBox>(d, "days")->isEnabled());
  EXPECT_FALSE(get<QRadioButton>(d, "never_check")->isChecked());
  get<QRadioButton>(d, "always_check")->click();
  EXPECT_FALSE(get<QSpinBox>(d, "days")->isEnabled());
  EXPECT_FALSE(get<QRadioButton>(d, "check_if_older")->isChecked());
  EXPECT_TRUE(get<QRadioButton>(d, "always_check")->isChecked());
}

// One unit of size is 100 gauge steps and the sum is divided by 10000: size 5 gives a maximum of
// 500, and 2500000 gives 250, half way.
TEST_F(CacheDialogTest, TheGaugeShowsTheTotalAgainstTheLimitAndFollowsTheSizeBeingTyped) {
  write_caching("usecache=1\nsize=5\nsum=2500000\n");
  CacheSettingsDialog d;
  QSlider* gauge = get<QSlider>(d, "gauge");
  EXPECT_EQ(gauge->maximum(), 500);
  EXPECT_EQ(gauge->value(), 250);
  std::vector<int> ticks;
  // The ticks stand a twentieth of the scale apart with none at either end: 500 / 20 = 25, so they
  // run from 25 to 475, which makes 19.
  for (int t = 25; t < 500; t += 25) ticks.push_back(t);
  EXPECT_EQ(d.gauge_ticks(), ticks);
  EXPECT_EQ(d.gauge_ticks().size(), 19u);
  // Typing a new size moves the scale before OK; a total above the limit shows full.
  get<QSpinBox>(d, "size")->setValue(2);
  // Size 2 gives a scale of 200. The total still comes to 250 steps and is held at the maximum,
  // and the ticks move to 200 / 20 = 10 apart.
  EXPECT_EQ(gauge->maximum(), 200);
  EXPECT_EQ(gauge->value(), 200);
  EXPECT_EQ(d.gauge_ticks().front(), 10);
  // The file keeps the old size, as changing the spin box alone stores nothing.
  EXPECT_EQ(caching("size"), "5");
}

// OK stores the switch, the policy and the days before it looks at the location, and the folder
// and size after it. A refused location therefore leaves the first three changed and the last two
// as they were.
TEST_F(CacheDialogTest, OkWritesInOrderAndAnEmptyLocationKeepsTheDialogOpen) {
  write_caching("usecache=0\ntype=0\nexpire=2\nsize=5\n");
  CacheSettingsDialog d;
  d.show();
  get<QCheckBox>(d, "enable_cache")->click();
  get<QRadioButton>(d, "check_if_older")->click();
  get<QSpinBox>(d, "days")->setValue(14);
  get<QSpinBox>(d, "size")->setValue(20);
  get<QLineEdit>(d, "location")->clear();
  button(d, "ok")->click();
  // Guards the index below: without a box there would be no element 0 to read.
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, "Please enter a folder");
  EXPECT_EQ(dialogs_.boxes[0].caption, "Error");
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(caching("usecache"), "1");
  EXPECT_EQ(caching("type"), "1");
  EXPECT_EQ(caching("expire"), "14");
  // The spin box already holds 20, but the refusal came before the size was written.
  EXPECT_EQ(caching("size"), "5");
  EXPECT_EQ(caching("folder"), "<missing>");

  get<QLineEdit>(d, "location")->setText("/var/cache/quellport");
  button(d, "ok")->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(caching("folder"), "/var/cache/quellport");
  EXPECT_EQ(caching("size"), "20");
}

// The switch is clicked off and the location replaced, so a Cancel that stored anything would show
// up as usecache 0 or as a folder key.
TEST_F(CacheDialogTest, CancelWritesNothing) {
  write_caching("usecache=1\ntype=2\n");
  CacheSettingsDialog d;
  d.show();
  get<QCheckBox>(d, "enable_cache")->click();
  get<QLineEdit>(d, "location")->setText("/elsewhere");
  button(d, "cancel")->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(caching("usecache"), "1");
  EXPECT_EQ(caching("folder"), "<missing>");
}

TEST_F(CacheDialogTest, BrowseReplacesTheLocationAndCancellingLeavesIt) {
  write_caching("usecache=1\nfolder=/start\n");
  CacheSettingsDialog d;
  d.show();
  QLineEdit* location = get<QLineEdit>(d, "location");
  // Answers are used up one by one. The single entry serves the first Browse, and the empty queue
  // makes the second one count as cancelled.
  dialogs_.folder_answers.push_back("/chosen/folder");
  button(d, "browse")->click();
  EXPECT_EQ(location->text(), "/chosen/folder");
  // The new path is fully selected and has the focus, so typing at once would replace it.
  EXPECT_EQ(location->selectedText(), "/chosen/folder");
  EXPECT_EQ(d.focusWidget(), location);
  ASSERT_EQ(dialogs_.folder_questions.size(), 1u);
  // The folder question is asked with the location shown at that moment as its starting point.
  EXPECT_EQ(dialogs_.folder_questions[0], "/start");
  button(d, "browse")->click();  // no answer left: cancelled
  EXPECT_EQ(location->text(), "/chosen/folder");
}

// The configured folder is the parent, and the cache itself lies in "cache root" beneath it.
// Emptying must clear that directory, including nested folders and the index, yet leave the
// directory itself in place.
TEST_F(CacheDialogTest, EmptyCacheEmptiesTheRootSetsTheSumToZeroAndStaysOpen) {
  write_caching("usecache=1\nsize=1\nsum=600000\nfolder=" + folder_.path() + "\n");
  std::string root = folder_.path() + "/cache root";
  std::filesystem::create_directories(root + "/host/pics");
  write_file(root + "/host/pics/a.gif", "x");
  // An index line is the file's path, a tab and its size. The picture really holds one byte, so
  // the 60 expected on the gauge cannot come from measuring the disk: 600000 / 10000 = 60, out of
  // 100 for size 1.
  write_file(root + "/site.qsl", root + "/host/pics/a.gif\t600000\n");
  CacheSettingsDialog d;
  d.show();
  EXPECT_EQ(get<QSlider>(d, "gauge")->value(), 60);
  button(d, "empty_cache")->click();
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_TRUE(std::filesystem::is_empty(root));
  EXPECT_EQ(caching("sum"), "0");
  EXPECT_EQ(get<QSlider>(d, "gauge")->value(), 0);
  EXPECT_TRUE(d.isVisible());
  // Every wait cursor set while emptying must have been taken off again.
  EXPECT_EQ(dialogs_.wait_cursor_depth, 0);
}

// From the Cache menu: behind the password, modal, and a second request while it is open
// is ignored.
TEST_F(CacheDialogTest, TheCacheMenuOpensItAfterThePasswordCheck) {
  write_caching("usecache=1\n");
  write_text("esmtp", "ver", password_stored_form("pw").c_str());
  // The main window reaches the dialog through this hook, so it must be set before the menu
  // command is sent.
  dialog_openers().cache_dialog = open_cache_settings_dialog;
  MainWindow& w = make_window();
  dialogs_.entry_answers.push_back({1, "wrong"});
  w.command(CMD_CACHE);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // Counts the timer's run. An ASSERT inside the lambda leaves only the lambda, so the count is
  // what shows the test body that the dialog was really found.
  int seen = 0;
  // Queued before the command because the command does not return while the modal dialog is open.
  // The timer fires inside the dialog's own event loop.
  QTimer::singleShot(0, [&] {
    auto* d = dynamic_cast<CacheSettingsDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    ++seen;
    w.command(CMD_CACHE);  // ignored: no second dialog
    EXPECT_EQ(QApplication::activeModalWidget(), d);
    // Closing the dialog from within its loop is what lets the outer command return.
    d->findChild<QPushButton*>("cancel")->click();
  });
  forget_wrong_answers();
  dialogs_.entry_answers.push_back({1, "pw"});
  w.command(CMD_CACHE);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace

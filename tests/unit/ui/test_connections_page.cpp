// The Connections page: filled from [dialup] and [accesstimes], the modem and LAN rules, the
// profile list from dialpilot, the checks of Apply in their order and the keys they write.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QToolButton>

#include "dialup/access_times.h"

#include "dialup/dialler.h"
#include "dialup/helper.h"
#include "page_support.h"
#include "ui/page_controls.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::PageTest;

namespace {

// Control ids.
enum : int {
  // The enum is unscoped so that its names pass as the int that control() and its kin take. They
  // turn it into the child's object name, so PROFILE looks up "1127".
  MODEM = 1013, LAN = 1014, PROFILE = 1127, HANG_UP = 1002, RETRIES = 1009, DELAY = 1010, DELAY_ARROWS = 1046,
  WAIT = 1008, MAIL = 1176, DIAL_UP_GROUP = 1015, ACCESS_GROUP = 1124,
  MONDAY_ON = 1036, MONDAY_START = 1003, MONDAY_END = 1004, MONDAY_ALL_DAY = 1033,
  SUNDAY_ON = 1042, SUNDAY_START = 1026, SUNDAY_END = 1030,
};
// What is enabled with the modem and disabled with the LAN, the surrounding group box included.
const int DIAL_UP_CONTROLS[] = {PROFILE, HANG_UP, RETRIES, DELAY, DELAY_ARROWS, WAIT, MAIL, DIAL_UP_GROUP};

// One dialpilot serves the whole suite (starting one takes a second): its script lives as
// long as the suite and each test writes the profiles it wants into it.
class ConnectionsPageTest : public PageTest {
 protected:
  // A process gets its environment when it starts, so the variable must be set before the first
  // test can start dialpilot. After that the path has to stay the same, and tests change only the
  // contents of the file.
  static void SetUpTestSuite() {
    script_folder_ = new qp::testing::TempFolder;
    setenv("DIALPILOT_SCRIPT", script_folder_->file("script.txt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    stop_helper();
    // Waits for dialpilot's window to go, up to 100 rounds of 20 ms or about two seconds, pumping
    // messages meanwhile. Only then is the folder with its script removed.
    for (int i = 0; i < 100 && find_window(HELPER_CLASS, HELPER_TITLE); ++i) {
      pump_messages();
      sleep_ms(20);
    }
    unsetenv("DIALPILOT_SCRIPT");
    delete script_folder_;
    script_folder_ = nullptr;
  }
  // The two profiles are written before a page is opened, since the page asks for them when the
  // modem is chosen or already stored. A test that wants others calls profiles() again first.
  void SetUp() override {
    PageTest::SetUp();
    reset_dialler();
    set_helper_program("");  // dialpilot beside this test program
    script_ = script_folder_->file("script.txt");
    profiles("alpha\nbeta\n");
  }
  // The base class deletes the settings sheet, so this comes first and the dialler is reset with
  // no page left open.
  void TearDown() override {
    PageTest::TearDown();
    reset_dialler();
  }
  // Writes one PROFILE line for each name. Every name must end in a line end, the last one too:
  // for "alpha\nbeta\n" the ends are found at 5 and 10, and from goes to 6 and then 11, the size,
  // which stops the loop. Without the last one find() gives npos, npos + 1 is 0, and the loop
  // would start over. An empty string gives an empty script.
  void profiles(const std::string& names) {
    std::string text;
    for (std::size_t from = 0; from < names.size();) {
      std::size_t to = names.find('\n', from);
      text += "PROFILE " + names.substr(from, to - from) + "\n";
      from = to + 1;
    }
    qp::testing::write_file(script_, text);
  }
  QComboBox* list() const { return control<QComboBox>(PROFILE); }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (int i = 0; i < list()->count(); ++i) out.push_back(list()->itemText(i).toStdString());
    return out;
  }
  // Settings for the modem (type 0) that differ from the page's defaults, so a test can tell
  // stored values from defaults. The key timeout belongs to the WAIT field, connectto to HANG_UP
  // and ms to MAIL. The profile is the second in the list, so that merely selecting the first
  // would not pass.
  void dial_up_settings() {
    write_text("dialup", "type", "0");
    write_text("dialup", "ras", "beta");
    write_text("dialup", "retries", "5");
    write_text("dialup", "delay", "20");
    write_text("dialup", "timeout", "60");
    write_text("dialup", "connectto", "0");
    write_text("dialup", "ms", "1");
  }
  std::string script_;
  // Static because the suite's set-up and tear-down are static, and because each test gets a
  // fixture object of its own while the folder must outlast them all.
  static qp::testing::TempFolder* script_folder_;
};
qp::testing::TempFolder* ConnectionsPageTest::script_folder_ = nullptr;

// With nothing stored the page shows the LAN, the default numbers and every day allowed from 00:00
// to 24:00.
TEST_F(ConnectionsPageTest, OpensWithTheDefaultsAndTheirHints) {
  open_page(0);
  EXPECT_TRUE(control<QRadioButton>(LAN)->isChecked());
  EXPECT_FALSE(control<QRadioButton>(MODEM)->isChecked());
  for (int id : DIAL_UP_CONTROLS) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_EQ(list()->count(), 0);  // filled only when the modem is chosen
  EXPECT_EQ(text(RETRIES), "3");
  EXPECT_EQ(text(DELAY), "10");
  EXPECT_EQ(text(WAIT), "120");
  EXPECT_EQ(text(HANG_UP), "3");
  EXPECT_FALSE(control<QCheckBox>(MAIL)->isChecked());
  EXPECT_TRUE(field(DELAY)->isReadOnly());
  EXPECT_EQ(control<QGroupBox>(DIAL_UP_GROUP)->title(), "Dial Up Details");
  EXPECT_EQ(control<QGroupBox>(ACCESS_GROUP)->title(), "Allow Internet Access On");
  for (const AccessDay& d : access_days) {
    EXPECT_TRUE(control<QCheckBox>(d.check_box)->isChecked()) << d.name;
    EXPECT_EQ(text(d.start_field), "00:00");
    EXPECT_EQ(text(d.end_field), "24:00");
    EXPECT_EQ(control(d.start_field)->toolTip().toStdString(), std::string("Enter the start time for ") + d.name);
  }
  EXPECT_EQ(control<QCheckBox>(MONDAY_ON)->text(), "Mon");
  const std::pair<int, const char*> hints[] = {
      {MODEM, "Use dialup networking to connect"}, {LAN, "Connect via router or permanent connection"},
      {PROFILE, "The dialup connection to use"},   {HANG_UP, "Hangup after X minutes inactivity"},
      {RETRIES, "Retry count"},                    {DELAY, "Delay between dial attempts"},
      {WAIT, "Time to wait for connection to be made"}, {MAIL, "Force Quellmail to connect"},
  };
  for (const auto& [id, hint] : hints) EXPECT_EQ(control(id)->toolTip(), hint) << id;
  EXPECT_EQ(control<QRadioButton>(MODEM)->text(), "Connect to net using modem");
  EXPECT_EQ(control<QRadioButton>(LAN)->text(), "Connect to net over LAN (ADSL)");
  // Opening is not a change, and writes nothing.
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());
  // The defaults are shown without being written back.
  EXPECT_EQ(ini(), "");
}

TEST_F(ConnectionsPageTest, OpensFromTheSettingsWithTheStoredProfileSelected) {
  dial_up_settings();
  write_text("accesstimes", "Monday", "0");
  write_text("accesstimes", "Tuesday1", "08:00");
  write_text("accesstimes", "Tuesday2", "18:30");
  open_page(0);
  EXPECT_TRUE(control<QRadioButton>(MODEM)->isChecked());
  for (int id : DIAL_UP_CONTROLS) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(list()->currentText(), "beta");
  EXPECT_EQ(text(RETRIES), "5");
  EXPECT_EQ(text(DELAY), "20");
  EXPECT_EQ(text(WAIT), "60");
  // A stored 0 is shown as 0 and is not taken for a missing value, which would give 3.
  EXPECT_EQ(text(HANG_UP), "0");
  EXPECT_TRUE(control<QCheckBox>(MAIL)->isChecked());
  EXPECT_FALSE(control<QCheckBox>(MONDAY_ON)->isChecked());
  // A day that is switched off also disables its two times and its all-day button.
  for (int id : {MONDAY_START, MONDAY_END, MONDAY_ALL_DAY}) EXPECT_FALSE(enabled(id));
  // These two ids are Tuesday's start and end fields.
  EXPECT_EQ(text(1005), "08:00");
  EXPECT_EQ(text(1006), "18:30");
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());
  EXPECT_EQ(dialogs_.wait_cursor_depth, 0);
}

// The stored name is not in dialpilot's list, so the selection falls to the first entry rather
// than to none.
TEST_F(ConnectionsPageTest, AProfileNoLongerListedGivesTheFirst) {
  dial_up_settings();
  write_text("dialup", "ras", "gone");
  open_page(0);
  EXPECT_EQ(list()->currentText(), "alpha");
}

TEST_F(ConnectionsPageTest, TheProfileListIsFilledOnceWhenTheModemIsChosen) {
  open_page(0);
  click(MODEM);
  for (int id : DIAL_UP_CONTROLS) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(sheet_->apply_button()->isEnabled());
  // The script now offers a third profile. Going to the LAN and back must still show two, which
  // proves that the list is not fetched again on the second choice of the modem.
  profiles("alpha\nbeta\ngamma\n");
  click(LAN);
  for (int id : DIAL_UP_CONTROLS) EXPECT_FALSE(enabled(id)) << id;
  click(MODEM);
  EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(ConnectionsPageTest, WithoutProfilesTheModemAsksForOne) {
  profiles("");
  // Stored beforehand, so it comes first among the keys checked below and is no sign of Apply
  // having reached the retries.
  write_text("dialup", "retries", "7");
  open_page(0);
  click(MODEM);
  EXPECT_EQ(list()->count(), 0);
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter a dial up connection to use");
  EXPECT_EQ(dialogs_.boxes.back().caption, "Warning");
  EXPECT_EQ(focused(), list());
  // What came before the profile is written; what follows is not.
  EXPECT_EQ(read_text("dialup", "ms"), "0");
  EXPECT_EQ(read_text("dialup", "type"), "0");
  EXPECT_EQ(keys("dialup"), (std::vector<std::string>{"retries", "ms", "type"}));
  // Access times are written after the dial-up keys, so a refusal there keeps them out altogether.
  EXPECT_EQ(keys("accesstimes"), std::vector<std::string>{});
}

// Apply checks and writes field by field, so the keys present after a refusal show how far it
// came. An empty retry count stops it after ras, while an empty hang-up time stops it only after
// retries, timeout and delay are stored.
TEST_F(ConnectionsPageTest, ApplyChecksTheDialUpFieldsInOrder) {
  struct Case {
    int id;
    const char* typed;
    const char* message;
    std::vector<std::string> written;  // [dialup] keys after the refusal, besides the ones set up
  };
  const Case cases[] = {
      {RETRIES, "", "Please enter the number of dial attempts to be made", {"ms", "type", "ras"}},
      {RETRIES, "0", "Please enter the number of dial attempts to be made", {"ms", "type", "ras"}},
      {WAIT, "", "Please enter the number of seconds to wait for the \r\ndial-up connection to be made",
       {"ms", "type", "ras", "retries"}},
      {WAIT, "000", "Please enter the number of seconds to wait for the \r\ndial-up connection to be made",
       {"ms", "type", "ras", "retries"}},
      {HANG_UP, "", "Please enter the inactivity time out", {"ms", "type", "ras", "retries", "timeout", "delay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each turn needs the defaults and no keys left from the turn before, or the list of written
    // keys would not match.
    delete_section("dialup");
    delete_section("accesstimes");
    open_page(0);
    click(MODEM);
    // Only the box of this turn's refusal may be counted.
    dialogs_.boxes.clear();
    type(c.id, c.typed);
    EXPECT_FALSE(apply());
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(last_box(), c.message);
    EXPECT_EQ(dialogs_.boxes.back().caption, "Warning");
    EXPECT_EQ(focused(), control(c.id));
    EXPECT_EQ(keys("dialup"), c.written);
    EXPECT_TRUE(keys("accesstimes").empty());
    // Mended, the next Apply goes through and writes the rest.
    type(c.id, "4");
    EXPECT_TRUE(apply());
    EXPECT_EQ(read_text("dialup", "ras"), "alpha");
    // Seven days with three keys each: the switch, the start and the end.
    EXPECT_EQ(keys("accesstimes").size(), 21u);
    // The next turn must open the page anew from the cleared sections. The fixture's tear-down
    // asks settings_sheet() instead of using this pointer, so the sheet deleted here is not
    // deleted again through it.
    delete sheet_;
  }
}

// The key is there but empty, which leaves the field empty; the default of 10 is for a missing
// key.
TEST_F(ConnectionsPageTest, ADelayLeftEmptyInTheSettingsIsAskedFor) {
  write_text("dialup", "type", "0");
  write_text("dialup", "delay", "");
  open_page(0);
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter the delay between retry attempts...");
  EXPECT_EQ(focused(), field(DELAY));
  // Its arrows give it a number again, within 5 to 90.
  control<UpDown>(DELAY_ARROWS)->step(1);
  // One step up from an empty field lands on the lower limit, not on 1.
  EXPECT_EQ(text(DELAY), "5");
  EXPECT_TRUE(apply());
  EXPECT_EQ(read_text("dialup", "delay"), "5");
}

TEST_F(ConnectionsPageTest, TheDelayArrowsKeepWithinFiveToNinety) {
  open_page(0);
  click(MODEM);
  auto* arrows = control<UpDown>(DELAY_ARROWS);
  EXPECT_EQ(arrows->lowest(), 5);
  EXPECT_EQ(arrows->highest(), 90);
  arrows->up()->click();
  EXPECT_EQ(text(DELAY), "11");
  // From 11 a hundred steps would reach 111; the value must stop at 90. The way down would reach
  // -10 and must stop at 5.
  for (int i = 0; i < 100; ++i) arrows->step(1);
  EXPECT_EQ(text(DELAY), "90");
  for (int i = 0; i < 100; ++i) arrows->down()->click();
  EXPECT_EQ(text(DELAY), "5");
  // Not typed into: the field is read-only.
  QTest::keyClicks(field(DELAY), "77");
  // The keys are sent straight to the field and not through type(), whose clear() empties a
  // read-only field too.
  EXPECT_EQ(text(DELAY), "5");
}

TEST_F(ConnectionsPageTest, ApplyWithTheModemWritesItsKeysAndTheAccessTimes) {
  open_page(0);
  click(MODEM);
  list()->setCurrentIndex(1);
  type(RETRIES, "2");
  type(WAIT, "45");
  // From the default of 10, five steps give the 15 expected below.
  control<UpDown>(DELAY_ARROWS)->step(5);
  type(HANG_UP, "0");  // 0 is no inactivity hang-up
  click(MAIL);
  click(MONDAY_ON);  // Monday off
  // The hour is typed with one digit and must be stored just so, without a zero put in front.
  type(SUNDAY_START, "9:15");
  type(SUNDAY_END, "17:00");
  ASSERT_TRUE(apply());
  EXPECT_TRUE(dialogs_.boxes.empty());
  EXPECT_EQ(keys("dialup"), (std::vector<std::string>{"ms", "type", "ras", "retries", "timeout", "delay", "connectto"}));
  EXPECT_EQ(read_text("dialup", "ms"), "1");
  EXPECT_EQ(read_text("dialup", "type"), "0");
  EXPECT_EQ(read_text("dialup", "ras"), "beta");
  EXPECT_EQ(read_text("dialup", "retries"), "2");
  EXPECT_EQ(read_text("dialup", "timeout"), "45");
  EXPECT_EQ(read_text("dialup", "delay"), "15");
  EXPECT_EQ(read_text("dialup", "connectto"), "0");
  EXPECT_EQ(read_text("accesstimes", "Monday"), "0");
  // The fallback comes back, so no start time was written for the day that is off.
  EXPECT_EQ(read_text("accesstimes", "Monday1", "gone"), "gone");
  EXPECT_EQ(read_text("accesstimes", "Sunday1"), "9:15");
  EXPECT_EQ(read_text("accesstimes", "Sunday2"), "17:00");
  // Monday stores only its switch, so the count is 21 less its two times.
  EXPECT_EQ(keys("accesstimes").size(), 19u);
  // A second Apply changes nothing more.
  std::string after = ini();
  EXPECT_TRUE(apply());
  // The whole file is compared, so even a change in the order of keys would show.
  EXPECT_EQ(ini(), after);
}

TEST_F(ConnectionsPageTest, ApplyWithTheLanWritesOnlyTheTypeAndTheAccessTimes) {
  dial_up_settings();
  open_page(0);
  type(RETRIES, "");  // not looked at with the LAN chosen
  click(LAN);
  ASSERT_TRUE(apply());
  EXPECT_TRUE(dialogs_.boxes.empty());
  // Type 1 is the LAN. The other dial-up keys keep their stored values, even the retries whose
  // field was emptied.
  EXPECT_EQ(read_text("dialup", "type"), "1");
  EXPECT_EQ(read_text("dialup", "retries"), "5");
  EXPECT_EQ(read_text("dialup", "ras"), "beta");
  EXPECT_EQ(keys("accesstimes").size(), 21u);
}

// Access times are checked before any key is written, so one bad day also holds back the valid
// retry count of 9. Monday fails here because its end of 08:00 lies before its start of 18:00.
TEST_F(ConnectionsPageTest, InvalidAccessTimesWriteNothingOfThePage) {
  dial_up_settings();
  std::string before = ini();
  open_page(0);
  type(RETRIES, "9");
  type(MONDAY_START, "18:00");
  type(MONDAY_END, "08:00");
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter valid times for Monday");
  EXPECT_EQ(focused(), field(MONDAY_START));
  EXPECT_EQ(field(MONDAY_START)->selectedText(), "18:00");
  EXPECT_EQ(ini(), before);
  // The all-day button puts 00:00 and 24:00 in the fields, which makes Monday valid, and the same
  // Apply then stores the 9 as well.
  click(MONDAY_ALL_DAY);
  EXPECT_EQ(text(MONDAY_START), "00:00");
  EXPECT_EQ(text(MONDAY_END), "24:00");
  EXPECT_TRUE(apply());
  EXPECT_EQ(read_text("dialup", "retries"), "9");
}

TEST_F(ConnectionsPageTest, BadInputNeverReachesTheSettingsAsTyped) {
  open_page(0);
  click(MODEM);
  // Number fields take digits only: letters, signs and line ends are not typed in.
  type(RETRIES, "-1x2");
  QTest::keyClick(field(RETRIES), Qt::Key_Return);
  // The sign, the letter and the Return key are dropped, and the two digits are left.
  EXPECT_EQ(text(RETRIES), "12");
  type(WAIT, "abc");
  EXPECT_EQ(text(WAIT), "");
  type(HANG_UP, "99999999999");
  // Eleven digits are typed and the field stops at five.
  EXPECT_EQ(text(HANG_UP), "99999");
  // The letters left this field empty, and the last Apply of the test would be refused without a
  // number in it.
  type(WAIT, "30");
  // A time field takes a long paste only up to what its check reads, and says it is wrong.
  field(SUNDAY_START)->setText(QString(10000, '1'));
  // setText puts the text in without key presses, yet the field's maximum length still cuts the
  // 10000 characters down to 510.
  EXPECT_EQ(text(SUNDAY_START).size(), 510u);
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter a start time in the form hh:mm for Sunday");
  // A line end or a section header in a time text is refused by its check.
  field(SUNDAY_START)->setText("08:00\n[main]");
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter a start time in the form hh:mm for Sunday");
  // A colon alone is not enough: the text before it has to be an hour.
  field(SUNDAY_START)->setText("[x]:0");
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter a start time in the form hh:mm for Sunday");
  type(SUNDAY_START, "00:00");
  EXPECT_TRUE(apply());
  std::string stored = ini();
  EXPECT_EQ(stored.find("[main]"), std::string::npos);
  // Only the page's own two sections exist, so none of the refused texts started a section in the
  // file.
  EXPECT_EQ(profile_sections(settings_file_path().c_str()), (std::vector<std::string>{"dialup", "accesstimes"}));
}

}  // namespace

// The Options page: the password held and stored as a hash, the trace file and its viewing,
// the local web server's settings, and installing and removing the systemd service.
#include <sys/stat.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>

#include "page_support.h"
#include "platform/files.h"
#include "ui/documents.h"
#include "ui/options_page.h"
#include "ui/password.h"
#include "ui/scrambler.h"
#include "ui/service_registration.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::PageTest;

namespace {

// The ids the tests hand to control(), field(), text(), enabled(), click() and type(). The enum is
// unscoped, so each value converts to the plain int those helpers take.
enum : int {
  PASSWORD = 1002, SHOW = 1036, SET = 1033, CLEAR = 1034, LOG = 1011, VIEW_LOG = 1035, WEB_SERVER = 1037,
  FOLDER = 1003, FOLDER_LABEL = 1015, DEFAULT_PAGE = 1004, DEFAULT_LABEL = 1024, BROWSE = 1133, INSTALL = 1183,
  UNINSTALL = 1184, INTERACT = 1185,
};

// A free function has no object to record into, so the paths sit at namespace scope and SetUp
// empties them before each test.
std::vector<std::string> opened;
// Stands in for the desktop's opener: nothing is launched, and returning true reports a successful
// opening. The path is copied into a string, so the caller's buffer may go away afterwards.
bool record_open(const char* path) {
  opened.emplace_back(path);
  return true;
}

class OptionsPageTest : public PageTest {
 protected:
  // The base fixture is set up first, then the two hooks are replaced. The wait becomes a function
  // that returns at once, so a password check that is told to wait costs the tests no time.
  void SetUp() override {
    PageTest::SetUp();
    opened.clear();
    set_document_opener(record_open);
    set_password_wait([](unsigned) {});
  }
  // The hooks are given up so that later tests in the process don't run with them. Wrong answers
  // are forgotten because unlocks_with() gives some on purpose, and they must not count against
  // the next test.
  void TearDown() override {
    PageTest::TearDown();
    set_document_opener(nullptr);
    set_password_wait(nullptr);
    forget_wrong_answers();
  }
  // The cast is unchecked, so this may be called only while page 6 is open.
  OptionsPage* options() const { return static_cast<OptionsPage*>(page_); }
  // Queues the reply to a coming text dialog; button 1 accepts and 0 cancels. Replies are used in
  // order, so they must be queued before the click or check that asks for them.
  void answer(const std::string& text, int button = 1) { dialogs_.entry_answers.push_back({button, text}); }
  // The raw stored form of the password, or an empty string when there is none.
  std::string ver() const { return read_text("esmtp", "ver", "", 1024); }
  // Whether the stored password is `password`, through the check a protected command makes.
  bool unlocks_with(const std::string& password) {
    answer(password);
    // The box count is put back after the check, so that a complaint about a wrong password
    // doesn't turn up in a later last_box() or count of boxes.
    std::size_t boxes = dialogs_.boxes.size();
    int result = check_the_password();
    dialogs_.boxes.resize(boxes);
    // 1 means the command may go on. With no password stored the check also gives 1, without
    // asking, so this helper tells something only while a password is stored.
    return result == 1;
  }
};

TEST_F(OptionsPageTest, OpensWithTheDefaultsAndTheirHints) {
  open_page(6);
  EXPECT_EQ(text(PASSWORD), "");
  // The field is only for display: a password comes in through the Set button and its dialogs,
  // never by typing here.
  EXPECT_FALSE(enabled(PASSWORD));
  EXPECT_EQ(field(PASSWORD)->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(control<QCheckBox>(SHOW)->isChecked());
  EXPECT_FALSE(control<QCheckBox>(LOG)->isChecked());
  EXPECT_TRUE(control<QCheckBox>(INTERACT)->isChecked());
  EXPECT_FALSE(control<QCheckBox>(INTERACT)->isVisible());
  EXPECT_FALSE(control<QCheckBox>(WEB_SERVER)->isChecked());
  // These five depend on the web server box, which starts unchecked.
  for (int id : {FOLDER, FOLDER_LABEL, DEFAULT_PAGE, DEFAULT_LABEL, BROWSE}) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_EQ(text(FOLDER), program_path("web root"));
  EXPECT_EQ(text(DEFAULT_PAGE), "index.htm");
  EXPECT_EQ(focused(), control(SET));
  EXPECT_EQ(options()->held(), OptionsPage::Held::none);
  const std::pair<int, const char*> hints[] = {
      {PASSWORD, "Current password"},          {SHOW, "Reveal password"},
      {SET, "Set a new password"},             {CLEAR, "Remove password"},
      {LOG, "Save event data to file"},        {VIEW_LOG, "View event data"},
      {WEB_SERVER, "Enable a local web server"}, {FOLDER, "Location of web pages"},
      {DEFAULT_PAGE, "Default page to view"},  {BROWSE, "Change location of web pages"},
      {INSTALL, "Install as a systemd service"}, {UNINSTALL, "Uninstall as a systemd service"},
      {INTERACT, "Allow user interaction"},
  };
  for (const auto& [id, hint] : hints) EXPECT_EQ(control(id)->toolTip(), hint) << id;
  std::vector<QString> groups;
  for (QGroupBox* g : page_->findChildren<QGroupBox*>()) groups.push_back(g->title());
  EXPECT_EQ(groups, (std::vector<QString>{"Password Protection", "Event Logging", "Run a Web Server",
                                          "Run as a systemd service"}));
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());
}

TEST_F(OptionsPageTest, SetPasswordAsksTwiceAndHoldsTheNewOne) {
  open_page(6);
  // One row is one click on Set: the dialog replies in order, then the text of the box expected
  // afterwards.
  struct Try {
    std::vector<std::pair<int, std::string>> answers;
    const char* box;  // "" for none
  };
  const Try refused[] = {
      {{{0, "first"}}, ""},                        // cancelled
      {{{1, ""}}, ""},                             // left empty
      {{{1, "first"}, {0, "first"}}, ""},          // confirmation cancelled
      {{{1, "first"}, {1, "second"}}, "Passwords do not match..."},
  };
  for (const Try& t : refused) {
    // Emptied for each row, so a box left by an earlier row can't satisfy the check below.
    dialogs_.boxes.clear();
    // Each row queues exactly as many replies as dialogs appear. One left over would answer the
    // first dialog of the next row.
    for (const auto& [button, text] : t.answers) answer(text, button);
    click(SET);
    EXPECT_EQ(options()->held(), OptionsPage::Held::none);
    EXPECT_FALSE(page_->changed());
    EXPECT_EQ(last_box(), t.box);
  }
  // The rows ask 1, 1, 2 and 2 times, which makes 6. Entries 0, 1 and 2 are therefore first
  // questions, and entry 3 is the confirmation in the third row.
  ASSERT_EQ(dialogs_.text_entries.size(), 6u);
  EXPECT_EQ(dialogs_.text_entries[0].caption, "Enter New Password");
  EXPECT_EQ(dialogs_.text_entries[0].prompt, "Please enter new password");
  EXPECT_EQ(dialogs_.text_entries[3].caption, "Confirm Password");
  EXPECT_EQ(dialogs_.text_entries[3].prompt, "Please confirm new password");
  for (const auto& e : dialogs_.text_entries) EXPECT_TRUE(e.password);

  answer("new pass");
  answer("new pass");
  click(SET);
  EXPECT_EQ(options()->held(), OptionsPage::Held::typed);
  EXPECT_TRUE(page_->changed());
  EXPECT_EQ(field(PASSWORD)->echoMode(), QLineEdit::Password);
  // Typed here, so it may be revealed; Show password is not a change of its own.
  click(SHOW);
  EXPECT_EQ(field(PASSWORD)->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(text(PASSWORD), "new pass");
  click(SHOW);
  EXPECT_EQ(field(PASSWORD)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ver(), "");  // nothing before Apply
  ASSERT_TRUE(apply());
  // The stored form is kept for two checks: it must not contain the typed text, and it must come
  // out identical after the second Apply.
  std::string stored = ver();
  EXPECT_EQ(stored.find("new pass"), std::string::npos);
  EXPECT_TRUE(unlocks_with("new pass"));
  // A mere beginning of the password must not be accepted.
  EXPECT_FALSE(unlocks_with("new"));
  // A second Apply writes the same stored form, not a fresh salt.
  ASSERT_TRUE(apply());
  EXPECT_EQ(ver(), stored);
}

TEST_F(OptionsPageTest, AStoredPasswordShowsAsAsterisksOnlyAndIsKept) {
  std::string stored = password_stored_form("kept secret");
  // Stored before the page opens, because the page takes up its settings as it is opened.
  write_text("esmtp", "ver", stored.c_str());
  open_page(6);
  EXPECT_EQ(options()->held(), OptionsPage::Held::stored);
  // Always eight asterisks, while "kept secret" has eleven characters, so the display doesn't give
  // away the length either.
  EXPECT_EQ(text(PASSWORD), "********");
  click(SHOW);
  EXPECT_EQ(text(PASSWORD), "********");
  EXPECT_EQ(text(PASSWORD).find("kept"), std::string::npos);
  EXPECT_FALSE(page_->changed());
  // A change elsewhere on the page gives Apply something to write, and the password must survive
  // that write unchanged.
  click(LOG);
  ASSERT_TRUE(apply());
  EXPECT_EQ(ver(), stored);
  EXPECT_EQ(read_text("options", "log"), "1");
}

TEST_F(OptionsPageTest, AnOldScrambledPasswordIsReplacedByTheHashAtApply) {
  std::string old;
  ASSERT_TRUE(scramble("old one", old));
  write_text("esmtp", "ver", old.c_str());
  open_page(6);
  EXPECT_EQ(text(PASSWORD), "********");
  click(SHOW);
  EXPECT_EQ(text(PASSWORD), "********");  // not unscrambled for show either
  // Nothing was changed on the page, yet Apply alone converts the old form.
  ASSERT_TRUE(apply());
  std::string upgraded = ver();
  EXPECT_NE(upgraded, old);
  // rfind with position 0 can match only at the start, so 0 means the stored text begins with this
  // prefix.
  EXPECT_EQ(upgraded.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(unlocks_with("old one"));
  ASSERT_TRUE(apply());
  // Once it is a hash it is carried over as it stands; hashing again would bring a new salt and a
  // different text.
  EXPECT_EQ(ver(), upgraded);
}

TEST_F(OptionsPageTest, ClearPasswordAndApplyRemoveTheProtection) {
  write_text("esmtp", "ver", password_stored_form("gone soon").c_str());
  open_page(6);
  click(CLEAR);
  EXPECT_EQ(text(PASSWORD), "");
  EXPECT_TRUE(page_->changed());
  EXPECT_NE(ver(), "");  // only with Apply
  ASSERT_TRUE(apply());
  EXPECT_EQ(ver(), "");
  // Emptied so that the last line proves the check let the command through without asking
  // anything.
  dialogs_.text_entries.clear();
  EXPECT_EQ(check_the_password(), 1);
  EXPECT_TRUE(dialogs_.text_entries.empty());
}

TEST_F(OptionsPageTest, ApplyWritesItsKeysAndTheWebServersSettings) {
  // The box is checked by default, so a stored 0 is what shows that the page reads the key.
  write_text("options", "gui", "0");
  open_page(6);
  EXPECT_FALSE(control<QCheckBox>(INTERACT)->isChecked());
  click(WEB_SERVER);
  for (int id : {FOLDER, FOLDER_LABEL, DEFAULT_PAGE, DEFAULT_LABEL, BROWSE}) EXPECT_TRUE(enabled(id)) << id;
  type(DEFAULT_PAGE, "home.html");
  // Browse starts from the field's folder; a cancelled pick changes nothing.
  click(BROWSE);
  ASSERT_EQ(dialogs_.folder_questions.size(), 1u);
  EXPECT_EQ(dialogs_.folder_questions[0], program_path("web root"));
  EXPECT_EQ(text(FOLDER), program_path("web root"));
  dialogs_.folder_answers.push_back("/srv/pages");
  click(BROWSE);
  EXPECT_EQ(text(FOLDER), "/srv/pages");
  EXPECT_EQ(focused(), field(FOLDER));
  // The picked folder is selected as well as focused, so typing would replace it.
  EXPECT_EQ(field(FOLDER)->selectedText(), "/srv/pages");
  ASSERT_TRUE(apply());
  EXPECT_EQ(keys("options"), (std::vector<std::string>{"gui", "log"}));
  EXPECT_EQ(read_text("options", "gui"), "0");
  EXPECT_EQ(read_text("options", "log"), "0");
  // The key is written even though no password was set.
  EXPECT_EQ(keys("esmtp"), std::vector<std::string>{"ver"});
  EXPECT_EQ(keys("webserver"), (std::vector<std::string>{"use", "folder", "default"}));
  EXPECT_EQ(read_text("webserver", "use"), "1");
  EXPECT_EQ(read_text("webserver", "folder"), "/srv/pages");
  EXPECT_EQ(read_text("webserver", "default"), "home.html");
  // A "use" other than 1 counts as off.
  delete sheet_;
  // Written between two sheets, because an open page would not take up the new value.
  write_text("webserver", "use", "2");
  open_page(6);
  EXPECT_FALSE(control<QCheckBox>(WEB_SERVER)->isChecked());
  EXPECT_FALSE(enabled(FOLDER));
}

TEST_F(OptionsPageTest, ViewLogOpensTheTraceFileWhenThereIsOne) {
  open_page(6);
  click(VIEW_LOG);
  // At this point the test folder has no "event log" folder at all.
  EXPECT_EQ(last_box(), "You do not have an event log");
  EXPECT_EQ(dialogs_.boxes.back().caption, "Warning");
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(mkdir(folder_.file("event log").c_str(), 0700), 0);
  qp::testing::write_file(folder_.file("event log/events.txt"), "STARTUP\n");
  click(VIEW_LOG);
  // The file was created through folder_ and is expected through program_path(), so both must lead
  // to the same place.
  EXPECT_EQ(opened, std::vector<std::string>{program_path("event log/events.txt")});
  EXPECT_FALSE(page_->changed());
}

TEST_F(OptionsPageTest, BadInputIsCutToTheFieldsAndPlantsNothing) {
  open_page(6);
  click(WEB_SERVER);
  field(FOLDER)->setText(QString(10000, 'f'));
  // 10000 characters go in and 259 stay, which is the field's limit; the stored value below has
  // the same length.
  EXPECT_EQ(text(FOLDER).size(), 259u);
  // Written as it stands, this text would start a second [esmtp] section with an empty password.
  // Only the part before the first line break may reach the file.
  field(DEFAULT_PAGE)->setText("index.htm\n[esmtp]\nver=");
  answer("pw");
  answer("pw");
  click(SET);
  ASSERT_TRUE(apply());
  EXPECT_EQ(read_text("webserver", "default"), "index.htm");
  EXPECT_EQ(read_text("webserver", "folder").size(), 259u);
  EXPECT_TRUE(unlocks_with("pw"));
  // The exact list of sections shows that the pasted heading created none.
  EXPECT_EQ(profile_sections(settings_file_path().c_str()),
            (std::vector<std::string>{"options", "esmtp", "webserver"}));
}

// Installing and removing the service, with a helper that records what it was asked.
class ServiceButtonsTest : public OptionsPageTest {
 protected:
  void SetUp() override {
    OptionsPageTest::SetUp();
    helper_ = folder_.file("fake-helper");
    // The script notes its argument and working folder, then keeps a copy of Service.ini named
    // after the argument without its slash: "/i" gives helperi.ini and "/u" gives helperu.ini. If
    // helper.fails exists, it prints that file and exits with 1. Its file names are relative, so
    // it relies on being run in the test folder.
    qp::testing::write_file(helper_,
                            "#!/bin/sh\n"
                            "echo \"$1 in $(pwd)\" >> helper.calls\n"
                            "cp Service.ini \"helper${1#/}.ini\"\n"
                            "if [ -f helper.fails ]; then cat helper.fails; exit 1; fi\n");
    // Without the execute permission the helper could not be started.
    chmod(helper_.c_str(), 0755);
    set_service_helper(helper_);
    // An existing path counts as a running systemd; WithoutSystemdTheButtonsSaySo names a missing
    // one instead.
    set_systemd_marker(folder_.path());
    // Both autostart locations are moved into the test folder, so installing never touches the
    // login entries of the user who runs the tests.
    setenv("XDG_CONFIG_HOME", folder_.file("config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", folder_.file("xdg").c_str(), 1);
  }
  void TearDown() override {
    set_service_helper("");
    set_systemd_marker("");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
    OptionsPageTest::TearDown();
  }
  std::string calls() const { return qp::testing::read_file(folder_.file("helper.calls")); }
  // A key of the Service.ini the helper saw.
  std::string ini_key(const char* name, const char* key) const {
    char buf[1024];
    // Reads the copy made while the helper ran, not the Service.ini that may be left afterwards. A
    // key that isn't there reads as "missing", which no test expects.
    profile_read_text("main", key, "missing", buf, sizeof buf, folder_.file(name).c_str());
    return buf;
  }
  std::string program() const { return QCoreApplication::applicationFilePath().toStdString(); }
  std::string helper_;
};

TEST_F(ServiceButtonsTest, WithoutSystemdTheButtonsSaySo) {
  set_systemd_marker(folder_.file("no-systemd"));
  open_page(6);
  click(INSTALL);
  click(UNINSTALL);
  ASSERT_EQ(dialogs_.boxes.size(), 2u);
  for (const auto& box : dialogs_.boxes) {
    EXPECT_EQ(box.text, "Your system does not support services: systemd is not running");
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.icon(), MB_ICONERROR);
  }
  // The helper must not even be started, and no Service.ini may be left behind.
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(file_exists(folder_.file("Service.ini").c_str()));
}

TEST_F(ServiceButtonsTest, InstallWritesServiceIniRunsTheHelperAndStopsTheLoginStart) {
  ASSERT_EQ(mkdir(folder_.file("config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder_.file("config/autostart").c_str(), 0700), 0);
  // A login entry of the user's own; after a successful install it must be gone, or the program
  // would start at login as well as by the service.
  qp::testing::write_file(folder_.file("config/autostart/quellportd.desktop"), "[Desktop Entry]\n");
  open_page(6);
  click(INSTALL);
  EXPECT_EQ(calls(), "/i in " + folder_.path() + "\n");
  EXPECT_EQ(ini_key("helperi.ini", "name"), "Quellport");
  EXPECT_EQ(ini_key("helperi.ini", "command"), program() + " -s");
  // No "gui" key was stored, so the checked default of the interaction box gives "y".
  EXPECT_EQ(ini_key("helperi.ini", "gui"), "y");
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(last_box(), "Quellport will start as a service the next time you reboot");
  EXPECT_EQ(dialogs_.boxes[0].caption, "Information");
  EXPECT_EQ(dialogs_.boxes[0].icon(), MB_ICONINFORMATION);
  EXPECT_FALSE(file_exists(folder_.file("config/autostart/quellportd.desktop").c_str()));
  // The wait cursor shown during the helper's run has been taken back as often as it was set.
  EXPECT_EQ(dialogs_.wait_cursor_depth, 0);
  EXPECT_FALSE(page_->changed());
}

TEST_F(ServiceButtonsTest, AMachineWideLoginStartIsHiddenForTheUser) {
  ASSERT_EQ(mkdir(folder_.file("xdg").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder_.file("xdg/autostart").c_str(), 0700), 0);
  // An entry for all users lies outside the user's own folder, so it isn't deleted. By the
  // autostart rules, a file of the same name in the user's folder with Hidden=true overrides it.
  // That folder doesn't exist yet here, so installing has to create it.
  qp::testing::write_file(folder_.file("xdg/autostart/quellportd.desktop"), "[Desktop Entry]\nExec=quellport\n");
  open_page(6);
  click(INSTALL);
  std::string hidden = qp::testing::read_file(folder_.file("config/autostart/quellportd.desktop"));
  EXPECT_NE(hidden.find("Hidden=true"), std::string::npos);
  EXPECT_EQ(last_box(), "Quellport will start as a service the next time you reboot");
}

TEST_F(ServiceButtonsTest, AFailingHelperIsReportedAndTheNextAttemptWorks) {
  qp::testing::write_file(folder_.file("helper.fails"), "quellport-service: systemctl --user failed: no user manager\n");
  open_page(6);
  click(INSTALL);
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(last_box(),
            "The service could not be installed:\r\nquellport-service: systemctl --user failed: no user manager");
  EXPECT_EQ(dialogs_.boxes[0].caption, "Error");
  click(UNINSTALL);
  EXPECT_EQ(last_box(),
            "The service could not be removed:\r\nquellport-service: systemctl --user failed: no user manager");
  // With the file gone the helper succeeds again, so an earlier failure must leave nothing that
  // blocks the next attempt.
  remove_file(folder_.file("helper.fails").c_str());
  click(INSTALL);
  EXPECT_EQ(last_box(), "Quellport will start as a service the next time you reboot");
  // A helper that is not there at all.
  set_service_helper(folder_.file("no-such-helper"));
  click(INSTALL);
  // No helper ran to print a reason, so only the beginning of the message is fixed.
  EXPECT_EQ(last_box().rfind("The service could not be installed:", 0), 0u);
}

TEST_F(ServiceButtonsTest, UninstallPassesTheDesktopChoiceWithoutTheSwitch) {
  for (const char* gui : {"0", "1"}) {
    write_text("options", "gui", gui);
    open_page(6);
    click(UNINSTALL);
    // Removal names the bare program, while installing adds " -s".
    EXPECT_EQ(ini_key("helperu.ini", "command"), program());
    EXPECT_EQ(ini_key("helperu.ini", "gui"), gui[0] == '1' ? "y" : "n");
    EXPECT_EQ(last_box(), "Quellport has been removed from the service list");
    EXPECT_EQ(dialogs_.boxes.back().icon(), MB_ICONINFORMATION);
    // The sheet is closed so that the next round opens a fresh page and reads the other "gui"
    // value.
    delete sheet_;
  }
  // The call log grows over both rounds, whereas helperu.ini is overwritten and always shows the
  // latest one.
  EXPECT_EQ(calls(), "/u in " + folder_.path() + "\n/u in " + folder_.path() + "\n");
}

}  // namespace

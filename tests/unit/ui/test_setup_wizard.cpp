// The setup wizard, offscreen with the scripted facade: what its pages open with, their
// enabling rules and checks, the keys Next and Finish write, Cancel, Back, "Run Wizard..." from
// the Help menu behind the password, and SOCKS switched at once when the program runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "core/frontend.h"
#include "dialup/dialler.h"
#include "dialup/helper.h"
#include "platform/profile.h"
#include "services/service_config.h"
#include "services/service_table.h"
#include "startup.h"
#include "ui/password.h"
#include "ui/qt_frontend.h"
#include "ui/setup_wizard.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;
using qp::testing::unused_port;
using Keys = std::vector<std::string>;

namespace {

enum : int {
  MODEM = 1013, LAN = 1014, DIAL_UP_GROUP = 1015, CONNECTION_LABEL = 1016, PROFILES = 1127, WEB = 1003,
  WEB_ARROWS = 1047, USE_PROXY = 1012, PROXY_NAME = 1004, PROXY_PORT = 1005, ADDRESS_LABEL = 1024,
  PORT_LABEL = 1016, USE_SOCKS = 1011, SOCKS_GROUP = 1097, SOCKS_LABEL = 1098, SOCKS_PORT = 1002,
  SOCKS_ARROWS = 1046,
};

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One dialpilot serves the suite; each test writes the profiles it lists into its script.
class WizardTest : public UiTest {
 protected:
  static void SetUpTestSuite() {
    script_folder_ = new qp::testing::TempFolder;
    setenv("DIALPILOT_SCRIPT", script_folder_->file("script.txt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    stop_helper();
    for (int i = 0; i < 100 && find_window(HELPER_CLASS, HELPER_TITLE); ++i) {
      pump_messages();
      sleep_ms(20);
    }
    unsetenv("DIALPILOT_SCRIPT");
    delete script_folder_;
    script_folder_ = nullptr;
  }
  void SetUp() override {
    UiTest::SetUp();
    reset_dialler();
    set_helper_program("");
    profiles({});
    std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "127.0.0.1");
    runtime.startup_flag = 1;  // as at the first start, unless a test says otherwise
  }
  void TearDown() override {
    wizard_.reset();
    for (int i = 0; i < SERVICE_SLOTS; ++i) halt_service(i);
    runtime.startup_flag = 0;
    reset_dialler();
    UiTest::TearDown();
  }
  static void profiles(const Keys& names) {
    std::string text;
    for (const auto& n : names) text += "PROFILE " + n + "\n";
    qp::testing::write_file(script_folder_->file("script.txt"), text);
  }

 public:
  // The wizard shown, on its first page.
  SetupWizard& open() {
    wizard_ = std::make_unique<SetupWizard>();
    wizard_->show();
    return *wizard_;
  }
  template <class T = QWidget>
  T* control(int id) const {
    T* c = wizard_->currentPage()->findChild<T*>(QString::number(id));
    EXPECT_NE(c, nullptr) << "control " << id << " on page " << wizard_->currentId();
    return c;
  }
  QLineEdit* field(int id) const { return control<QLineEdit>(id); }
  std::string text(int id) const { return field(id)->text().toStdString(); }
  bool enabled(int id) const { return control(id)->isEnabled(); }
  bool checked(int id) const { return control<QAbstractButton>(id)->isChecked(); }
  void click(int id) const { control<QAbstractButton>(id)->click(); }
  void type(int id, const QString& typed) const {
    field(id)->clear();
    QTest::keyClicks(field(id), typed);
  }
  void next() const { wizard_->button(QWizard::NextButton)->click(); }
  bool offered(QWizard::WizardButton b) const { return wizard_->button(b)->isVisible() && wizard_->button(b)->isEnabled(); }
  QWidget* focused() const { return wizard_->focusWidget(); }
  Keys keys(const char* section) const { return profile_section_keys(section, settings_file_path().c_str()); }
  Keys sections() const { return profile_sections(settings_file_path().c_str()); }
  // Another process may have written it (the first-run tests' programs).
  std::string setting(const char* section, const char* key) const {
    profile_sync_changes();
    return read_text(section, key, "<missing>");
  }
  std::string last_box() const { return dialogs_.boxes.empty() ? "" : dialogs_.boxes.back().text; }

 protected:
  static qp::testing::TempFolder* script_folder_;
  std::unique_ptr<SetupWizard> wizard_;
};

qp::testing::TempFolder* WizardTest::script_folder_ = nullptr;

TEST_F(WizardTest, AFirstStartOpensWithTheDefaults) {
  SetupWizard& w = open();
  EXPECT_EQ(w.windowTitle(), "Server Settings");
  EXPECT_FALSE(w.windowIcon().isNull());
  EXPECT_EQ(setup_wizard(), &w);

  // Page 1: the LAN, the dial-up details off; Next only.
  ASSERT_EQ(w.currentId(), PAGE_CONNECTION_TYPE);
  EXPECT_EQ(w.currentPage()->title(), "Connection Type");
  EXPECT_FALSE(checked(MODEM));
  EXPECT_TRUE(checked(LAN));
  for (int id : {DIAL_UP_GROUP, CONNECTION_LABEL, PROFILES}) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_EQ(control<QGroupBox>(DIAL_UP_GROUP)->title(), "Dial Up Details");
  EXPECT_EQ(control<QLabel>(CONNECTION_LABEL)->text(), "Connection ");
  EXPECT_EQ(control<QAbstractButton>(MODEM)->text(), "Connect to net using modem");
  EXPECT_EQ(control<QAbstractButton>(LAN)->text(), "Connect to net over LAN (ADSL)");
  EXPECT_EQ(control(MODEM)->toolTip(), "Connect using dialup networking");
  EXPECT_EQ(control(LAN)->toolTip(), "Connect via router or permanent connection");
  EXPECT_EQ(control(PROFILES)->toolTip(), "Dialup networking connection to use");
  EXPECT_TRUE(offered(QWizard::NextButton));
  EXPECT_FALSE(offered(QWizard::BackButton));
  EXPECT_FALSE(offered(QWizard::FinishButton));
  EXPECT_TRUE(offered(QWizard::CancelButton));

  // Page 2: port 80, the provider's proxy off, SOCKS on at 1080; Back and Next.
  next();
  ASSERT_EQ(w.currentId(), PAGE_SERVICES);
  EXPECT_EQ(w.currentPage()->title(), "Services");
  EXPECT_EQ(text(WEB), "80");
  EXPECT_EQ(text(PROXY_NAME), "");
  EXPECT_EQ(text(PROXY_PORT), "8080");
  EXPECT_FALSE(checked(USE_PROXY));
  EXPECT_TRUE(checked(USE_SOCKS));
  EXPECT_EQ(text(SOCKS_PORT), "1080");
  for (int id : {PROXY_NAME, PROXY_PORT, ADDRESS_LABEL, PORT_LABEL}) EXPECT_FALSE(enabled(id)) << id;
  for (int id : {SOCKS_GROUP, SOCKS_LABEL, SOCKS_PORT, SOCKS_ARROWS}) EXPECT_TRUE(enabled(id)) << id;
  const std::pair<int, const char*> hints[] = {
      {WEB, "The port that your browser should connect to"},
      {USE_PROXY, "Route requests via another proxy server"},
      {PROXY_NAME, "Address of your ISP's proxy server"},
      {PROXY_PORT, "Port number of your ISP's proxy server"},
      {USE_SOCKS, "Enable SOCKS V4 and V5 service"},
      {SOCKS_PORT, "Enter the port for SOCKS requests"},
  };
  for (const auto& [id, hint] : hints) EXPECT_EQ(control(id)->toolTip(), hint) << id;
  EXPECT_EQ(control<QLabel>(SOCKS_LABEL)->text(), "Listen for SOCKS requests on port");
  EXPECT_TRUE(offered(QWizard::BackButton));
  EXPECT_TRUE(offered(QWizard::NextButton));
  EXPECT_FALSE(offered(QWizard::FinishButton));

  // Page 3: where browsers find the proxy; Back and Finish.
  next();
  ASSERT_EQ(w.currentId(), PAGE_FINISH);
  EXPECT_EQ(w.currentPage()->title(), "Finish");
  std::vector<QString> lines;
  for (QLabel* l : w.currentPage()->findChildren<QLabel*>()) lines.push_back(l->text());
  EXPECT_EQ(lines, (std::vector<QString>{"Quellport", "You have completed the basic configuration. ",
                                         "You now need to configure your browser to use a proxy server",
                                         "The server's location is 127.0.0.1 running on port 80"}));
  EXPECT_TRUE(offered(QWizard::BackButton));
  EXPECT_TRUE(offered(QWizard::FinishButton));
  EXPECT_FALSE(offered(QWizard::NextButton));
  EXPECT_EQ(w.button(QWizard::FinishButton)->objectName(), "12325");
  EXPECT_EQ(w.button(QWizard::CancelButton)->objectName(), "2");
}

// Finish writes the connection type, the web port and the provider's proxy as the pages say,
// and SOCKS, which the page shows and lets be changed; nothing else.
TEST_F(WizardTest, FinishWritesThePagesKeysAndNothingElse) {
  profiles({"work", "home"});
  write_text("dialup", "ras", "home");
  SetupWizard& w = open();
  click(MODEM);
  for (int id : {DIAL_UP_GROUP, CONNECTION_LABEL, PROFILES}) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_EQ(control<QComboBox>(PROFILES)->count(), 2);
  EXPECT_EQ(control<QComboBox>(PROFILES)->currentText(), "home");
  next();
  ASSERT_EQ(w.currentId(), PAGE_SERVICES);
  type(WEB, "8081");
  click(USE_PROXY);
  for (int id : {PROXY_NAME, PROXY_PORT, ADDRESS_LABEL, PORT_LABEL}) EXPECT_TRUE(enabled(id)) << id;
  type(PROXY_NAME, "proxy.isp.example");
  type(PROXY_PORT, "3128");
  click(USE_SOCKS);
  for (int id : {SOCKS_GROUP, SOCKS_LABEL, SOCKS_PORT, SOCKS_ARROWS}) EXPECT_FALSE(enabled(id)) << id;
  next();
  ASSERT_EQ(w.currentId(), PAGE_FINISH);
  EXPECT_EQ(w.currentPage()->findChild<QLabel*>("location")->text(),
            "The server's location is 127.0.0.1 running on port 8081");
  w.button(QWizard::FinishButton)->click();
  EXPECT_EQ(w.result(), QDialog::Accepted);
  EXPECT_FALSE(w.cancelled());
  EXPECT_TRUE(dialogs_.boxes.empty());

  EXPECT_EQ(sections(), (Keys{"dialup", "ProxyServices"}));
  EXPECT_EQ(keys("dialup"), (Keys{"ras", "type"}));  // "ras" was there before
  EXPECT_EQ(setting("dialup", "type"), "0");
  EXPECT_EQ(setting("dialup", "ras"), "home");
  EXPECT_EQ(keys("ProxyServices"), (Keys{"web", "useproxy", "proxyname", "proxyport", "usesocks", "socksport"}));
  EXPECT_EQ(setting("ProxyServices", "web"), "8081");
  EXPECT_EQ(setting("ProxyServices", "useproxy"), "1");
  EXPECT_EQ(setting("ProxyServices", "proxyname"), "proxy.isp.example");
  EXPECT_EQ(setting("ProxyServices", "proxyport"), "3128");
  EXPECT_EQ(setting("ProxyServices", "usesocks"), "0");
  EXPECT_EQ(setting("ProxyServices", "socksport"), "1080");

  // The next wizard opens with what was written.
  open();
  EXPECT_TRUE(checked(MODEM));
  EXPECT_EQ(control<QComboBox>(PROFILES)->currentText(), "home");
  next();
  EXPECT_EQ(text(WEB), "8081");
  EXPECT_TRUE(checked(USE_PROXY));
  EXPECT_EQ(text(PROXY_NAME), "proxy.isp.example");
  EXPECT_EQ(text(PROXY_PORT), "3128");
  EXPECT_FALSE(checked(USE_SOCKS));
}

TEST_F(WizardTest, AModemWithoutProfilesStaysOnTheFirstPageUntilOneIsThere) {
  SetupWizard& w = open();
  click(MODEM);
  EXPECT_EQ(control<QComboBox>(PROFILES)->count(), 0);
  next();
  EXPECT_EQ(w.currentId(), PAGE_CONNECTION_TYPE);
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(last_box(), "Please enter a dial up connection...");
  EXPECT_EQ(dialogs_.boxes.back().caption, "Warning");
  EXPECT_EQ(dialogs_.boxes.back().buttons(), MB_OK);
  EXPECT_EQ(focused(), control(PROFILES));
  EXPECT_EQ(setting("dialup", "type"), "0");  // written before the refusal
  EXPECT_EQ(setting("dialup", "ras"), "<missing>");

  // The LAN goes on; back to the modem once the helper knows a profile, that goes on too.
  profiles({"work"});
  click(LAN);
  EXPECT_FALSE(enabled(PROFILES));
  click(MODEM);
  EXPECT_EQ(control<QComboBox>(PROFILES)->currentText(), "work");
  next();
  EXPECT_EQ(w.currentId(), PAGE_SERVICES);
  EXPECT_EQ(setting("dialup", "ras"), "work");
}

// Each refusal shows its box, keeps the page and focuses its field; what came before it is
// written. The fields take digits only, at most 65535.
TEST_F(WizardTest, TheServicesPageChecksItsFieldsInOrder) {
  struct Case {
    const char* name;
    std::function<void(WizardTest&)> enter;
    const char* message;
    int focus;
    Keys written;
  };
  const Case cases[] = {
      {"no web port", [](WizardTest& t) { t.type(WEB, ""); }, "Please enter a port for web requests", WEB, {}},
      {"web port 0", [](WizardTest& t) { t.type(WEB, "0"); }, "Please enter a port for web requests", WEB, {}},
      {"web port 65536 from ps.ini", [](WizardTest& t) { t.field(WEB)->setText("65536"); },
       "Please enter a port for web requests", WEB, {}},
      {"no proxy address",
       [](WizardTest& t) { t.click(USE_PROXY); },
       "Please enter the address of your ISP's proxy server", PROXY_NAME, {"web", "useproxy"}},
      {"proxy port of letters from ps.ini",
       [](WizardTest& t) {
         t.click(USE_PROXY);
         t.type(PROXY_NAME, "proxy.isp");
         t.field(PROXY_PORT)->setText("abc");
       },
       "Please enter the port number for your ISP's proxy server", PROXY_PORT, {"web", "useproxy", "proxyname"}},
      {"proxy port 0",
       [](WizardTest& t) {
         t.click(USE_PROXY);
         t.type(PROXY_NAME, "proxy.isp");
         t.type(PROXY_PORT, "0");
       },
       "Please enter the port number for your ISP's proxy server", PROXY_PORT, {"web", "useproxy", "proxyname"}},
  };
  for (const Case& c : cases) {
    qp::testing::write_file(settings_file_path(), "");
    dialogs_.boxes.clear();
    SetupWizard& w = open();
    next();
    ASSERT_EQ(w.currentId(), PAGE_SERVICES) << c.name;
    c.enter(*this);
    next();
    EXPECT_EQ(w.currentId(), PAGE_SERVICES) << c.name;
    ASSERT_EQ(dialogs_.boxes.size(), 1u) << c.name;
    EXPECT_EQ(last_box(), c.message) << c.name;
    EXPECT_EQ(dialogs_.boxes.back().caption, "Error") << c.name;
    EXPECT_EQ(focused(), control(c.focus)) << c.name;
    EXPECT_EQ(keys("ProxyServices"), c.written) << c.name;
  }

  // Typing keeps to what a port can be, and the address to what a host name can be.
  type(WEB, "8o8-0");
  EXPECT_EQ(text(WEB), "880");
  type(WEB, "65536");
  EXPECT_EQ(text(WEB), "6553");
  type(PROXY_NAME, "proxy isp[1] .example");
  EXPECT_EQ(text(PROXY_NAME), "proxyisp1.example");
  // After a refusal, a good value goes on.
  type(PROXY_PORT, "3128");
  next();
  EXPECT_EQ(wizard_->currentId(), PAGE_FINISH);
  EXPECT_EQ(setting("ProxyServices", "proxyname"), "proxyisp1.example");
}

// Back and Next again: the last page tells the port as it is now written.
TEST_F(WizardTest, BackKeepsWhatThePagesShowAndTheLastPageFollows) {
  SetupWizard& w = open();
  next();
  type(WEB, "8082");
  next();
  ASSERT_EQ(w.currentId(), PAGE_FINISH);
  w.back();
  EXPECT_EQ(text(WEB), "8082");
  type(WEB, "8083");
  w.back();
  EXPECT_TRUE(checked(LAN));
  next();
  EXPECT_EQ(text(WEB), "8083");
  next();
  EXPECT_EQ(w.currentPage()->findChild<QLabel*>("location")->text(),
            "The server's location is 127.0.0.1 running on port 8083");
}

// The wizard run modally: Cancel on the last page gives 0 although the first two pages have
// written their settings; the next run finishes and gives 1.
TEST_F(WizardTest, CancelOnTheLastPageKeepsWhatWasWrittenAndReturnsZero) {
  int runs = 0;
  auto drive = [&](bool finish) {
    QTimer::singleShot(0, [&, finish] {
      SetupWizard* w = setup_wizard();
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(w->isVisible());
      ++runs;
      EXPECT_EQ(run_setup_wizard(), 0);  // one at a time: a second run is refused at once
      w->next();
      w->next();
      ASSERT_EQ(w->currentId(), PAGE_FINISH);
      (finish ? w->button(QWizard::FinishButton) : w->button(QWizard::CancelButton))->click();
    });
  };
  drive(false);
  EXPECT_EQ(run_setup_wizard(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(setup_wizard(), nullptr);
  EXPECT_EQ(setting("dialup", "type"), "1");
  EXPECT_EQ(setting("ProxyServices", "web"), "80");
  EXPECT_EQ(setting("main", "started"), "<missing>");

  drive(true);
  EXPECT_EQ(run_setup_wizard(), 1);
  EXPECT_EQ(runs, 2);

  // Esc is Cancel too.
  QTimer::singleShot(0, [&] {
    ++runs;
    QTest::keyClick(setup_wizard(), Qt::Key_Escape);
  });
  EXPECT_EQ(run_setup_wizard(), 0);
  EXPECT_EQ(runs, 3);
}

// "Run Wizard..." from the Help menu: behind the password, one at a time.
TEST_F(WizardTest, TheHelpMenuRunsItAfterThePasswordCheck) {
  auto kept = frontend().run_setup_wizard;
  frontend().run_setup_wizard = run_setup_wizard;
  write_text("esmtp", "ver", password_stored_form("pw").c_str());
  MainWindow& main = make_window();
  int seen = 0;
  QTimer::singleShot(0, [&] { ++seen; });  // would find no wizard: the wrong password stops it
  dialogs_.entry_answers.push_back({1, "wrong"});
  main.command(CMD_WIZARD);
  EXPECT_EQ(setup_wizard(), nullptr);
  QCoreApplication::processEvents();
  EXPECT_EQ(seen, 1);

  forget_wrong_answers();
  dialogs_.entry_answers.push_back({1, "pw"});
  QTimer::singleShot(0, [&] {
    SetupWizard* w = setup_wizard();
    ASSERT_NE(w, nullptr);
    ++seen;
    EXPECT_TRUE(main.dialog_open(CMD_WIZARD));
    std::size_t asked = dialogs_.text_entries.size();
    main.command(CMD_WIZARD);  // ignored while it runs, without asking again
    EXPECT_EQ(setup_wizard(), w);
    EXPECT_EQ(dialogs_.text_entries.size(), asked + 1);  // the check comes first, then the guard
    w->button(QWizard::CancelButton)->click();
  });
  main.command(CMD_WIZARD);
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(main.dialog_open(CMD_WIZARD));
  frontend().run_setup_wizard = kept;
}

// Modal windows of the Help menu, asked while a window that stays on top (the statistics
// window) is up: under it they blocked the program unseen.
TEST_F(WizardTest, TheHelpMenusModalWindowsStayAboveAWindowThatStaysOnTop) {
  auto kept = frontend().run_setup_wizard;
  frontend().run_setup_wizard = run_setup_wizard;
  MainWindow& main = make_window();
  QDialog on_top;
  on_top.setWindowFlag(Qt::WindowStaysOnTopHint);
  on_top.show();
  for (int command : {CMD_WIZARD, CMD_SUPPORT}) {
    bool seen = false, stays_on_top = false;
    QTimer::singleShot(0, [&] {
      QWidget* shown = QApplication::activeModalWidget();
      if (!shown) return;
      seen = true;
      stays_on_top = shown->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      if (auto* dialog = qobject_cast<QDialog*>(shown)) dialog->reject();
    });
    main.command(command);
    EXPECT_TRUE(seen) << command;
    EXPECT_TRUE(stays_on_top) << command;
  }
  frontend().run_setup_wizard = kept;
}

// Run while the program serves, the wizard switches SOCKS at once, as the Services page does.
TEST_F(WizardTest, RunFromTheMenuItSwitchesSocksAtOnce) {
  runtime.startup_flag = 0;
  int port = unused_port();
  write_text("ProxyServices", "usesocks", "0");
  write_text("ProxyServices", "socksport", std::to_string(port).c_str());
  SetupWizard& w = open();
  next();
  click(USE_SOCKS);
  next();
  ASSERT_EQ(w.currentId(), PAGE_FINISH);
  int slot = special_service_slot(SpecialService::socks);
  ASSERT_GE(slot, 3);
  EXPECT_NE(service_table[slot].listener, 0u);
  EXPECT_TRUE(accepts(port));

  // Back, off, Next: halted.
  w.back();
  click(USE_SOCKS);
  next();
  EXPECT_EQ(setting("ProxyServices", "usesocks"), "0");
  EXPECT_FALSE(accepts(port));

  // Moved to a port another program holds: refused on the page, which stays; moved to a free
  // one next, it goes on.
  w.back();
  click(USE_SOCKS);
  next();
  ASSERT_TRUE(accepts(port));
  w.back();
  int held = unused_port();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(held));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  type(SOCKS_PORT, QString::number(held));
  next();
  EXPECT_EQ(w.currentId(), PAGE_SERVICES);
  EXPECT_EQ(last_box(), "Port " + std::to_string(held) + " already in use");
  EXPECT_EQ(focused(), control(SOCKS_PORT));
  EXPECT_EQ(setting("ProxyServices", "socksport"), std::to_string(held));  // written before the move
  ::close(holder);
  int moved = unused_port();
  type(SOCKS_PORT, QString::number(moved));
  next();
  EXPECT_EQ(w.currentId(), PAGE_FINISH);
  EXPECT_TRUE(accepts(moved));
  EXPECT_FALSE(accepts(port));
  w.back();
  click(USE_SOCKS);
  next();
  EXPECT_FALSE(accepts(moved));

  // At the first start nothing runs yet: only the settings change.
  runtime.startup_flag = 1;
  open();
  next();
  click(USE_SOCKS);
  next();
  EXPECT_EQ(setting("ProxyServices", "usesocks"), "1");
  EXPECT_FALSE(accepts(port));
}

// The first start on a desktop as the program runs it, each start a process of its own (the
// program folder's lock allows one per process): Cancel ends the program with exit code 0 and
// "started" unwritten, so the next start runs the wizard again; after Finish it is written and
// the program serves.
class FirstRunTest : public WizardTest {
 protected:
  // Runs the program in a child process on `home` with a display named (Qt stays offscreen),
  // answering the wizard with Cancel or Finish; after Finish it closes the program once it
  // serves. Never returns.
  [[noreturn]] void run_program_answering(const std::string& home, bool finish) {
    setenv("QUELLPORT_HOME", home.c_str(), 1);
    setenv("DISPLAY", ":quellport-test", 1);  // has_display(): the wizard, not the defaults
    setenv("QUELLPORT_ADDRESSES", "127.0.0.1", 1);
    setenv("PATH", folder_.path().c_str(), 1);  // no xdg-open: no first-run page is opened
    install_qt_frontend();
    forget_settings_path();  // the test's reads before this took the child's own folder
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [finish] {
      if (SetupWizard* w = setup_wizard(); w && w->isVisible()) {
        std::fprintf(stderr, "setup wizard shown\n");
        std::fflush(stderr);
        if (!finish) {
          w->button(QWizard::CancelButton)->click();
          return;
        }
        w->next();
        w->next();
        w->button(QWizard::FinishButton)->click();
      }
      if (runtime.hidden_main_window && runtime.startup_flag == 0) {
        std::fprintf(stderr, "serving\n");
        post_message(runtime.hidden_main_window, WM_CLOSE, 0, 0);
      }
    });
    poll->start(10);
    char name[] = "quellport";
    char hidden[] = "-s";  // no splash
    char* argv[] = {name, hidden, nullptr};
    int code = run_program(2, argv);
    // _exit skips the destructors, so the child's own folders go here.
    std::error_code ignored;
    if (folder_.path() != home) std::filesystem::remove_all(folder_.path(), ignored);
    std::filesystem::remove_all(script_folder_->path(), ignored);
    _exit(code);
  }
};

TEST_F(FirstRunTest, CancelEndsTheProgramAndTheNextStartAsksAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the top: it takes the parent's folder from here.
  if (!std::getenv("QP_FIRST_RUN_HOME")) setenv("QP_FIRST_RUN_HOME", folder_.path().c_str(), 1);
  std::string home = std::getenv("QP_FIRST_RUN_HOME");
  int port = unused_port();
  if (home == folder_.path())
    qp::testing::write_file(home + "/ps.ini", "[ProxyServices]\nweb=" + std::to_string(port) +
                                                  "\nusesocks=0\nusepna=0\nusedns=0\n");
  EXPECT_EXIT(run_program_answering(home, false), ::testing::ExitedWithCode(0), "setup wizard shown");
  EXPECT_EQ(setting("main", "started"), "<missing>");
  EXPECT_EQ(setting("dialup", "type"), "<missing>");  // Cancel on the first page wrote nothing
  EXPECT_EXIT(run_program_answering(home, false), ::testing::ExitedWithCode(0), "setup wizard shown");
  EXPECT_EQ(setting("main", "started"), "<missing>");
  EXPECT_EXIT(run_program_answering(home, true), ::testing::ExitedWithCode(0), "setup wizard shown\n(.|\n)*serving");
  EXPECT_EQ(setting("main", "started"), "1");
  EXPECT_EQ(setting("dialup", "type"), "1");
  EXPECT_EQ(setting("ProxyServices", "web"), std::to_string(port));
  unsetenv("QP_FIRST_RUN_HOME");
}

}  // namespace

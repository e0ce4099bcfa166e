// The User Services page: the list read from [services], Add, Edit, Delete and Save's checks,
// and Apply rewriting the section and restarting the services on their slots at once.
#include <QCheckBox>

#include "service_support.h"
#include "services/user_services_page.h"
#include "ui/page_controls.h"

using namespace qp;
using namespace qp::ui;
using namespace qp::testing;

namespace {

// Writes a settings file, opens the page at this index in the sheet and works its controls by
// number, then checks list rows, message boxes, written keys and ports that really accept
// connections. Add, Edit, Delete and Save work on the page's own list; the settings file and the
// running services follow only on Apply. Tests that look at ports therefore start the services
// first and call apply after editing.
constexpr int PAGE = 3;

// Unscoped with int as its base, so the ids pass straight to helpers that take an int and can
// share one loop list. The hints table below repeats the same numbers.
enum : int {
  LIST = 1000, ADD = 1033, EDIT = 1034, DELETE = 1035, LOCAL = 1007, LOCAL_ARROWS = 1061, HOST = 1005,
  REMOTE = 1006, REMOTE_ARROWS = 1060, FTP = 1093, ACTIVE = 1011, SAVE = 1044, CANCEL = 1045,
};

class UserServicesPageTest : public ServiceTableTest {
 protected:
  QTreeWidget* list() const { return control<QTreeWidget>(LIST); }
  bool checked(int id) const { return control<QAbstractButton>(id)->isChecked(); }
  // A click toggles the box, so it is sent only when the state differs. Clicking also runs the
  // page's own handling, such as disabling the host field for FTP.
  void set(int id, bool on) const {
    if (checked(id) != on) click(id);
  }
  void pick(int row) const { list()->setCurrentItem(list()->topLevelItem(row)); }
  // "gateway%d=host\nlocport%d=...", one entry per service.
  static std::string entries(const std::vector<std::tuple<std::string, int, int, int, int>>& services) {
    std::string out = "[services]\n";
    // Numbers run from 0 without gaps, and each tuple is host, local port, remote port, active,
    // FTP. {"a.test", 2001, 80, 1, 0} as the first entry gives gateway0=a.test, locport0=2001,
    // gwport0=80, use0=1 and ftp0=0.
    for (std::size_t n = 0; n < services.size(); ++n) {
      auto [host, local, remote, use, ftp] = services[n];
      std::string i = std::to_string(n);
      out += "gateway" + i + "=" + host + "\nlocport" + i + "=" + std::to_string(local) + "\ngwport" + i + "=" +
             std::to_string(remote) + "\nuse" + i + "=" + std::to_string(use) + "\nftp" + i + "=" +
             std::to_string(ftp) + "\n";
    }
    return out;
  }
  // Keeps the SOCKS and PNA services off, so that only the user's entries take part. The test of a
  // growing list leaves this out because it needs both running.
  static constexpr const char* QUIET = "[ProxyServices]\nusesocks=0\nusepna=0\n";
};

TEST_F(UserServicesPageTest, OpensWithTheListTheFirstShownAndTheHints) {
  // Entries 0 and 1 exist and 2 is missing, so gateway3 must not appear: reading ends at the first
  // missing number.
  write_file(settings_file_path(), std::string(QUIET) + entries({{"mail.test", 2525, 25, 1, 0},
                                                                 {"Ftp", 2121, 21, 0, 1}}) +
                                       "gateway3=after.a.gap\n");
  open_page(PAGE);
  EXPECT_EQ(rows(list()), (std::vector<std::string>{"mail.test|2525|25|1|0", "Ftp|2121|21|0|1"}));
  QStringList columns;
  for (int c = 0; c < list()->columnCount(); ++c) columns << list()->headerItem()->text(c);
  EXPECT_EQ(columns, (QStringList{"Host", "In", "Out", "Active", "FTP"}));
  EXPECT_EQ(selected_row(list()), 0);
  EXPECT_EQ(text(LOCAL), "2525");
  EXPECT_EQ(text(HOST), "mail.test");
  EXPECT_EQ(text(REMOTE), "25");
  EXPECT_TRUE(checked(ACTIVE));
  EXPECT_FALSE(checked(FTP));
  // The fields only display the selected entry until Add or Edit opens them, and Save and Cancel
  // have nothing to act on before that.
  for (int id : {LOCAL, HOST, REMOTE, FTP, ACTIVE, SAVE, CANCEL}) EXPECT_FALSE(enabled(id)) << id;
  pick(1);
  EXPECT_TRUE(checked(FTP));
  EXPECT_FALSE(checked(ACTIVE));
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());  // looking is not changing
  EXPECT_EQ(field(LOCAL)->maxLength(), 5);
  EXPECT_EQ(control<UpDown>(LOCAL_ARROWS)->lowest(), 0);
  EXPECT_EQ(control<UpDown>(REMOTE_ARROWS)->highest(), 32767);
  const std::pair<int, const char*> hints[] = {
      {1000, "List of user defined services"},  {1005, "Enter the machine to connect to"},
      {1006, "Enter the remote port number"},   {1007, "Enter the port to listen for requests on"},
      {1011, "Activate or suspend service"},    {1033, "Add a new user defined service"},
      {1034, "Change a user defined service"},  {1035, "Remove a user defined service"},
      {1044, "Save settings"},                  {1045, "Cancel operation"},
      {1093, "Specify an FTP connection"},
  };
  for (const auto& [id, hint] : hints) EXPECT_EQ(control(id)->toolTip(), hint) << id;
}

TEST_F(UserServicesPageTest, SaveChecksTheEntryAndAddEditDeleteKeepTheOrder) {
  write_file(settings_file_path(), std::string(QUIET) + entries({{"a.test", 2001, 80, 1, 0}}));
  open_page(PAGE);
  click(ADD);
  EXPECT_TRUE(checked(ACTIVE));
  EXPECT_FALSE(checked(FTP));
  EXPECT_EQ(text(LOCAL), "");
  EXPECT_EQ(text(HOST), "");
  EXPECT_EQ(focused(), field(LOCAL));
  // A null message means the entry must be saved; focus is then not looked at, so those cases give
  // 0.
  struct Case {
    const char* local;  // set as text: a ps.ini edited by hand can put anything there
    const char* host;
    const char* remote;
    bool ftp, active;
    const char* message;  // nullptr: saved
    int focus;
  };
  constexpr const char* PORT = "Please enter a valid port number";
  // The order matters, because saved entries stay in the list for later cases. The suspended
  // b.test may share port 2001 with a.test, since only active entries compete for a port.
  const Case cases[] = {
      {"2002", "", "80", false, true, "Please enter a host name", HOST},
      {"2002", "b .test", "80", false, true, "Please enter a valid host name", HOST},
      {"2002", "[b].test", "80", false, true, "Please enter a valid host name", HOST},
      {"", "b.test", "80", false, true, PORT, LOCAL},
      {"0", "b.test", "80", false, true, PORT, LOCAL},
      {"65536", "b.test", "80", false, true, PORT, LOCAL},
      {"-5", "b.test", "80", false, true, PORT, LOCAL},
      {"20a2", "b.test", "80", false, true, PORT, LOCAL},
      {"2002", "b.test", "", false, true, PORT, REMOTE},
      {"2002", "b.test", "65536", false, true, PORT, REMOTE},
      {"2001", "b.test", "80", false, true, PORT, LOCAL},  // a.test listens there already
      {"2001", "b.test", "80", false, false, nullptr, 0},  // not while it is suspended
      {"2003", "", "21", true, true, nullptr, 0},          // FTP: no host needed
      {"65535", "c.test", "65535", false, true, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.local) + " '" + c.host + "' " + c.remote;
    click(ADD);
    // Setting the text skips the validation that keystrokes go through, which is how "20a2" and
    // "-5" get as far as Save's own check.
    field(LOCAL)->setText(c.local);
    field(HOST)->setText(c.host);
    field(REMOTE)->setText(c.remote);
    set(FTP, c.ftp);
    set(ACTIVE, c.active);
    EXPECT_EQ(enabled(HOST), !c.ftp) << what;
    // Boxes pile up over the loop, so only the growth in their number tells whether this Save
    // raised one.
    std::size_t boxes = dialogs_.boxes.size();
    click(SAVE);
    if (c.message) {
      // Has to stop the test here, since the checks below would otherwise read an older box or an
      // empty list.
      ASSERT_EQ(dialogs_.boxes.size(), boxes + 1) << what;
      EXPECT_EQ(last_box(), c.message) << what;
      EXPECT_EQ(dialogs_.boxes.back().caption, "Error");
      EXPECT_EQ(dialogs_.boxes.back().icon(), MB_ICONERROR);
      EXPECT_EQ(focused(), control(c.focus)) << what;
      EXPECT_TRUE(enabled(SAVE)) << what;
    } else {
      EXPECT_EQ(dialogs_.boxes.size(), boxes) << what << ": " << last_box();
      EXPECT_FALSE(enabled(SAVE)) << what;
    }
  }
  // New entries go to the end in the order saved. The FTP entry had no host and is listed as
  // "Ftp".
  EXPECT_EQ(rows(list()), (std::vector<std::string>{"a.test|2001|80|1|0", "b.test|2001|80|0|0", "Ftp|2003|21|1|1",
                                                    "c.test|65535|65535|1|0"}));
  EXPECT_EQ(selected_row(list()), 3);
  // Typing takes digits only, and no "[" or line end.
  click(ADD);
  // The letter is dropped and so is the last zero, with which the port would read 70000.
  type(LOCAL, "7a0000");
  EXPECT_EQ(text(LOCAL), "7000");
  type(HOST, "x[y]");
  EXPECT_EQ(text(HOST), "xy]");
  click(CANCEL);

  pick(1);
  // Activating b.test on port 2001 would now clash with a.test, so it moves to 2004 as well. The
  // edited entry keeps its row.
  click(EDIT);
  set(ACTIVE, true);
  field(LOCAL)->setText("2004");
  click(SAVE);
  EXPECT_EQ(rows(list())[1], "b.test|2004|80|1|0");
  EXPECT_EQ(selected_row(list()), 1);
  click(DELETE);
  EXPECT_EQ(rows(list()), (std::vector<std::string>{"a.test|2001|80|1|0", "Ftp|2003|21|1|1",
                                                    "c.test|65535|65535|1|0"}));
  // The selection stays at index 1, where the entry after the deleted one has moved up, and the
  // fields follow it.
  EXPECT_EQ(selected_row(list()), 1);
  EXPECT_EQ(text(HOST), "Ftp");
}

TEST_F(UserServicesPageTest, NoMoreServicesThanTheTableHasSlotsFor) {
  std::vector<std::tuple<std::string, int, int, int, int>> many;
  // All entries are suspended and use ports 3000 to 3095, so the new entry on 4000 can only be
  // refused for the number of services.
  for (int n = 0; n < 96; ++n) many.emplace_back("h" + std::to_string(n) + ".test", 3000 + n, 80, 0, 0);
  write_file(settings_file_path(), std::string(QUIET) + entries(many));
  open_page(PAGE);
  ASSERT_EQ(list()->topLevelItemCount(), 96);
  click(ADD);
  type(LOCAL, "4000");
  type(HOST, "one.more");
  type(REMOTE, "80");
  click(SAVE);
  // The limit is checked on Save; Add still opens the fields with a full list.
  EXPECT_EQ(last_box(), "No more than 96 user defined services can be set up");
  EXPECT_EQ(list()->topLevelItemCount(), 96);
  click(CANCEL);
  // Brings the list down to 95, so the same entry now fits as the 96th.
  click(DELETE);
  click(ADD);
  type(LOCAL, "4000");
  type(HOST, "one.more");
  type(REMOTE, "80");
  click(SAVE);
  EXPECT_EQ(list()->topLevelItemCount(), 96);
  EXPECT_EQ(rows(list()).back(), "one.more|4000|80|1|0");
}

TEST_F(UserServicesPageTest, ApplyRenumbersTheListAndRestartsTheServicesOnTheirNewSlots) {
  int a = unused_port(), b = unused_port(), c = unused_port(), d = unused_port();
  start_services(std::string(QUIET) + entries({{"127.0.0.1", a, 80, 1, 0}, {"127.0.0.1", b, 80, 1, 0},
                                              {"Ftp", c, 21, 1, 1}}));
  // User entries start at slot 3, so a, b and c sit on slots 3, 4 and 5.
  ASSERT_TRUE(accepts(a) && accepts(b) && accepts(c));
  open_page(PAGE);
  // Nothing changed: Apply halts nothing.
  std::size_t lines = lines_now();
  ASSERT_TRUE(apply());
  // Halting or starting a service would add status lines, so an equal count shows that none was
  // touched.
  EXPECT_EQ(lines_now(), lines);
  EXPECT_TRUE(accepts(b));

  pick(1);
  // Removes b, so the FTP entry drops from number 2 to 1 and the entry added next becomes number
  // 2.
  click(DELETE);
  click(ADD);
  type(LOCAL, QString::number(d));
  type(HOST, "127.0.0.1");
  type(REMOTE, "8080");
  click(ACTIVE);  // suspended
  click(SAVE);
  EXPECT_TRUE(sheet_->apply_button()->isEnabled());
  ASSERT_TRUE(apply());
  EXPECT_TRUE(dialogs_.boxes.empty()) << last_box();
  // Within an entry gwport comes before locport, the reverse of what entries() wrote, so the
  // section was written anew and not patched.
  EXPECT_EQ(keys("services"),
            (std::vector<std::string>{"gateway0", "gwport0", "locport0", "use0", "ftp0", "gateway1", "gwport1",
                                      "locport1", "use1", "ftp1", "gateway2", "gwport2", "locport2", "use2",
                                      "ftp2"}));
  EXPECT_EQ(read_text("services", "gateway1"), "Ftp");
  EXPECT_EQ(read_int("services", "locport1", 0), c);
  EXPECT_EQ(read_int("services", "ftp1", 0), 1);
  // The default of 1 differs from the expected 0, so a missing key would fail the check.
  EXPECT_EQ(read_int("services", "use2", 1), 0);
  EXPECT_EQ(read_int("services", "gwport2", 0), 8080);
  // The FTP mapping moved from slot 5 to slot 4; the deleted one and the suspended one are gone.
  EXPECT_TRUE(accepts(a));
  EXPECT_FALSE(accepts(b));
  EXPECT_TRUE(accepts(c));
  EXPECT_FALSE(accepts(d));
  EXPECT_EQ(service_table[3].local_port, a);
  EXPECT_EQ(service_table[4].local_port, c);
  EXPECT_EQ(service_table[4].ftp_flag, 1);
  EXPECT_TRUE(running(4));
  // Slot 5 belongs to the third entry, which is suspended, so nothing may run there after the FTP
  // service has left it.
  EXPECT_FALSE(running(5));
  EXPECT_TRUE(line(" FTP service started on port " + std::to_string(c)));
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());
}

TEST_F(UserServicesPageTest, TheServicesAfterTheListKeepRunningWhenItGrows) {
  int a = unused_port(), b = unused_port(), socks = unused_port(), pna = unused_port(), slp = unused_port();
  // Must be set before the services start, so that SLP binds to an unused port chosen here. The
  // variable belongs to the whole process and is removed after Apply.
  setenv("QUELLPORT_SLP_PORT", std::to_string(slp).c_str(), 1);
  start_services("[ProxyServices]\nsocksport=" + std::to_string(socks) + "\npnaport=" + std::to_string(pna) +
                 "\nuseslp=1\n" + entries({{"127.0.0.1", a, 80, 1, 0}}));
  ASSERT_TRUE(accepts(socks) && accepts(pna) && datagram_bound(slp));
  // One user entry fills slot 3 and SOCKS follows directly on 4.
  EXPECT_EQ(service_table[4].socks_flag, 1);  // the slot the second entry needs
  open_page(PAGE);
  click(ADD);
  type(LOCAL, QString::number(b));
  type(HOST, "127.0.0.1");
  type(REMOTE, "80");
  click(SAVE);
  ASSERT_TRUE(apply());
  unsetenv("QUELLPORT_SLP_PORT");
  EXPECT_TRUE(accepts(a));
  EXPECT_TRUE(accepts(b));
  // The new entry has taken slot 4, so SOCKS can only go on accepting if it has made room by
  // moving to another slot.
  EXPECT_EQ(service_table[4].local_port, b);
  EXPECT_TRUE(accepts(socks));
  EXPECT_TRUE(accepts(pna));
  EXPECT_TRUE(datagram_bound(slp));
}

TEST_F(UserServicesPageTest, CancelWritesNothingAndTouchesNoService) {
  int a = unused_port();
  start_services(std::string(QUIET) + entries({{"127.0.0.1", a, 80, 1, 0}}));
  std::string before = ini();
  open_page(PAGE);
  click(DELETE);
  // This is the sheet's Cancel, which drops all changes, not the page's CANCEL, which only ends
  // the editing of one entry.
  sheet_->cancel_button()->click();
  flush_deletes();
  EXPECT_EQ(ini(), before);
  // The deletion was never applied, so the service is still listening.
  EXPECT_TRUE(accepts(a));
}

}  // namespace

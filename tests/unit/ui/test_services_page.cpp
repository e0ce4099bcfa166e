// The Services page: filled from [ProxyServices], its enabling rules and restore buttons, the
// checks of Apply in their order, and SOCKS, PNA and DNS started, stopped and moved at once.
#include <QCheckBox>
#include <QGroupBox>

#include "core/event_log.h"
#include "core/pools.h"
#include "service_support.h"
#include "ui/page_controls.h"
#include "ui/services_page.h"

using namespace qp;
using namespace qp::ui;
using namespace qp::testing;

namespace {

// Numbers by which the tests reach the page's controls through control(), field(), text(), click()
// and type(). Controls that matter only for being enabled or not have no name here and stand as
// bare numbers, such as 1024 or 1098, in the groups table of the first test.
enum : int {
  WEB = 1003, WEB_ARROWS = 1047, WEB_RESTORE = 1034, USE_PROXY = 1012, PROXY_NAME = 1004, PROXY_PORT = 1005,
  USE_FTP = 1014, FTP_USER = 1030, FTP_PASSWORD = 1031, PASSIVE = 1032, USE_SOCKS = 1011, SOCKS_GROUP = 1097,
  SOCKS_PORT = 1002, SOCKS_ARROWS = 1046, SOCKS_RESTORE = 1033, USE_PNA = 1013, PNA_PORT = 1006,
  PNA_ARROWS = 1048, PNA_RESTORE = 1035, USE_DNS = 1036, PRIMARY = 1007, SECONDARY = 1008, DNS_LOCAL = 1009,
  DNS_REMOTE = 1010, DNS_LOCAL_ARROWS = 1049, DNS_REMOTE_ARROWS = 1050, DNS_RESTORE = 1132,
};

// Adds to the shared fixture a view of what the page takes to be running, so that a test can
// compare it with the real listeners and the stored keys.
class ServicesPageTest : public ServiceTableTest {
 protected:
  // The cast is unchecked: it holds only after open_page(1), while that sheet still exists.
  const ServicesPage::State& state() const { return static_cast<ServicesPage*>(page_)->state(); }
};

// The test stores nothing before the page opens, so the values below are what the page shows for
// missing keys.
TEST_F(ServicesPageTest, OpensWithTheDefaultsAndTheirRules) {
  open_page(1);
  const std::pair<int, const char*> texts[] = {
      {WEB, "80"},          {PROXY_NAME, ""},           {PROXY_PORT, "8080"},
      {FTP_USER, "anonymous"}, {FTP_PASSWORD, "anonymous@example.com"}, {SOCKS_PORT, "1080"},
      {PNA_PORT, "1090"},   {PRIMARY, DEFAULT_PRIMARY_DNS}, {SECONDARY, DEFAULT_SECONDARY_DNS},
      {DNS_LOCAL, "53"},    {DNS_REMOTE, "53"},
  };
  // The id is added to the message because a failure in a table loop would otherwise not tell
  // which control was wrong.
  for (const auto& [id, value] : texts) EXPECT_EQ(text(id), value) << id;
  EXPECT_FALSE(control<QCheckBox>(USE_PROXY)->isChecked());
  EXPECT_TRUE(control<QCheckBox>(USE_FTP)->isChecked());
  EXPECT_TRUE(control<QCheckBox>(PASSIVE)->isChecked());
  EXPECT_TRUE(control<QCheckBox>(USE_SOCKS)->isChecked());
  EXPECT_TRUE(control<QCheckBox>(USE_PNA)->isChecked());
  EXPECT_FALSE(control<QCheckBox>(USE_DNS)->isChecked());
  // Only the display is masked; text() still returns the plain password, which is why the table
  // above can compare it.
  EXPECT_EQ(field(FTP_PASSWORD)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(control<QGroupBox>(SOCKS_GROUP)->title(), "SOCKS");
  // Each check box governs its group.
  const std::pair<int, std::vector<int>> groups[] = {
      {USE_PROXY, {PROXY_NAME, PROXY_PORT, 1024, 1016}},
      {USE_FTP, {FTP_USER, FTP_PASSWORD, 1094, 1095, PASSIVE}},
      {USE_SOCKS, {SOCKS_GROUP, 1098, SOCKS_PORT, SOCKS_ARROWS, SOCKS_RESTORE}},
      {USE_PNA, {1100, PNA_PORT, PNA_ARROWS, PNA_RESTORE}},
      {USE_DNS, {1102, 1105, 1103, 1104, PRIMARY, SECONDARY, DNS_LOCAL, DNS_REMOTE, DNS_LOCAL_ARROWS,
                 DNS_REMOTE_ARROWS, DNS_RESTORE}},
  };
  // Both positions of a box are tested from whatever its default is. USE_PROXY opens unchecked, so
  // its four controls must be disabled, then enabled after the click; USE_FTP opens checked and
  // goes the other way.
  for (const auto& [box, controls] : groups) {
    bool on = control<QCheckBox>(box)->isChecked();
    for (int id : controls) EXPECT_EQ(enabled(id), on) << box << " " << id;
    click(box);
    for (int id : controls) EXPECT_EQ(enabled(id), !on) << box << " " << id;
    // The box must not disable itself along with its group, or the service could not be switched
    // on again.
    EXPECT_TRUE(enabled(box));
  }
  const std::pair<int, const char*> hints[] = {
      {WEB, "The port that your browser should connect to"}, {WEB_RESTORE, "Resets the web port to 80"},
      {USE_PROXY, "Route requests via another proxy server"}, {PROXY_NAME, "Address of your ISP's proxy server"},
      {PROXY_PORT, "Port number of your ISP's proxy server"}, {USE_FTP, "Allow ftp downloads from browser"},
      {FTP_USER, "Enter a user name to log onto ftp server"}, {FTP_PASSWORD, "Enter a password to log onto ftp server"},
      {PASSIVE, "Select active or passive ftp mode"},          {USE_SOCKS, "Enable SOCKS V4 and V5 service"},
      {SOCKS_PORT, "Enter the port for SOCKS requests"},      {SOCKS_RESTORE, "Restore default of 1080 for SOCKS port"},
      {USE_PNA, "Enable Real Player (PNA) service"},           {PNA_PORT, "Enter the port for PNA requests"},
      {PNA_RESTORE, "Restore default of 1090 for PNA port"},  {USE_DNS, "Enable a DNS service"},
      {PRIMARY, "Enter your ISP's primary DNS server eg 10.0.0.1"},
      {SECONDARY, "Enter your ISP's secondary DNS server eg 10.0.0.2"},
      {DNS_LOCAL, "Enter the port number for DNS requests"},  {DNS_REMOTE, "Enter your ISP's DNS server port"},
      {DNS_RESTORE, "Restore default of 53 for DNS ports"},
  };
  for (const auto& [id, hint] : hints) EXPECT_EQ(control(id)->toolTip(), hint) << id;
  EXPECT_EQ(control<QCheckBox>(USE_PROXY)->text(), "Connect through ISP's proxy gateway");
  // The space at the end belongs to the expected label.
  EXPECT_EQ(control<QCheckBox>(PASSIVE)->text(), "Use passive FTP ");
}

TEST_F(ServicesPageTest, RestoreButtonsPutTheDefaultsBack) {
  const std::pair<int, std::vector<std::pair<int, const char*>>> restores[] = {
      {WEB_RESTORE, {{WEB, "80"}}},
      {SOCKS_RESTORE, {{SOCKS_PORT, "1080"}}},
      {PNA_RESTORE, {{PNA_PORT, "1090"}}},
      {DNS_RESTORE, {{DNS_LOCAL, "53"}, {DNS_REMOTE, "53"}, {PRIMARY, DEFAULT_PRIMARY_DNS},
                     {SECONDARY, DEFAULT_SECONDARY_DNS}}},
  };
  // The stored values differ from the defaults, so that a restore button has something to put
  // back: web=7 opens as "7" and becomes "80". No round applies its page, so the same file serves
  // all four.
  qp::testing::write_file(settings_file_path(),
                          "[ProxyServices]\nweb=7\nsocksport=7\npnaport=7\nusedns=1\ndnsint=7\ndnsext=7\n"
                          "primarydns=10.1.1.1\nsecondarydns=\n");
  for (const auto& [button, fields] : restores) {
    open_page(1);
    // Loading stored values does not count as an edit; the change seen after the click therefore
    // comes from the button.
    EXPECT_FALSE(page_->changed());
    for (const auto& [id, value] : fields) EXPECT_NE(text(id), value) << button;
    click(button);
    for (const auto& [id, value] : fields) EXPECT_EQ(text(id), value) << button;
    EXPECT_TRUE(page_->changed());
    EXPECT_TRUE(sheet_->apply_button()->isEnabled());
    // Only one settings sheet can be open at a time, so this one has to go before the next round
    // opens its own.
    delete sheet_;
  }
}

// Apply still writes the web, proxy and FTP keys when no service has changed, but leaves SOCKS,
// PNA and DNS alone, both their keys and their sockets.
TEST_F(ServicesPageTest, ApplyWithoutServiceChangesWritesTheWebProxyAndFtpKeys) {
  int socks = unused_port();
  // "usesocks" is left out on purpose of the settings: SOCKS is on without it, as the next check
  // shows. PNA is switched off so that only one port is in play.
  start_services("[ProxyServices]\nsocksport=" + std::to_string(socks) + "\nusepna=0\n");
  ASSERT_TRUE(accepts(socks));
  open_page(1);
  type(FTP_USER, "");      // empty: what is stored stays
  type(FTP_PASSWORD, "");
  click(PASSIVE);
  // Counted after the services have started, so their own start lines are not taken for something
  // Apply did.
  std::size_t lines = lines_now();
  ASSERT_TRUE(apply());
  EXPECT_TRUE(dialogs_.boxes.empty());
  // Keys are listed in file order: the two stored at the start, then those Apply added, in the
  // order it wrote them. The user name and password are missing because their fields were empty.
  EXPECT_EQ(keys("ProxyServices"),
            (std::vector<std::string>{"socksport", "usepna", "web", "useproxy", "ftpusepasive", "useftp"}));
  EXPECT_EQ(read_text("ProxyServices", "web"), "80");
  EXPECT_EQ(read_text("ProxyServices", "useproxy"), "0");
  EXPECT_EQ(read_text("ProxyServices", "ftpusepasive"), "0");
  EXPECT_EQ(read_text("ProxyServices", "useftp"), "1");
  EXPECT_EQ(lines_now(), lines);  // no service started, halted or moved
  EXPECT_TRUE(accepts(socks));
  // Typed ones are written.
  type(FTP_USER, "me");
  type(FTP_PASSWORD, "pw");
  ASSERT_TRUE(apply());
  EXPECT_EQ(read_text("ProxyServices", "ftpusername"), "me");
  EXPECT_EQ(read_text("ProxyServices", "ftppassword"), "pw");
}

// Apply writes as it goes and stops at the first bad field, so a refusal leaves the keys before
// that field stored and the rest untouched.
TEST_F(ServicesPageTest, ApplyChecksTheWebPortAndTheProxyInOrder) {
  // One refusal: whether the proxy box is switched on, what is typed, the message and the control
  // that gets the focus, and the keys stored by then. With a proxy name but an empty port, "web",
  // "useproxy" and "proxyname" are stored and "proxyport" is not.
  struct Case {
    bool proxy;
    std::vector<std::pair<int, const char*>> typed;
    const char* message;
    int focus;
    std::vector<std::string> written;
  };
  const char* address = "Please enter the address of your ISP's proxy server";
  const char* port = "Please enter the port number for your ISP's proxy server";
  const Case cases[] = {
      {false, {{WEB, ""}}, "Please enter a port for web requests", WEB, {}},
      {false, {{WEB, "0"}}, "Please enter a port for web requests", WEB, {}},
      {true, {}, address, PROXY_NAME, {"web", "useproxy"}},
      {true, {{PROXY_NAME, "proxy.example"}, {PROXY_PORT, ""}}, port, PROXY_PORT, {"web", "useproxy", "proxyname"}},
      {true, {{PROXY_NAME, "proxy.example"}, {PROXY_PORT, "0"}}, port, PROXY_PORT, {"web", "useproxy", "proxyname"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The whole key list is compared below, so keys left by the round before would spoil it.
    delete_section("ProxyServices");
    // SOCKS and PNA are on by default; switched off, they open no ports here. Their two keys then
    // head the expected list.
    write_text("ProxyServices", "usesocks", "0");
    write_text("ProxyServices", "usepna", "0");
    open_page(1);
    dialogs_.boxes.clear();
    if (c.proxy) click(USE_PROXY);
    for (const auto& [id, value] : c.typed) type(id, value);
    EXPECT_FALSE(apply());
    // Exactly one box: the checks end at the first refusal rather than reporting the later fields
    // too.
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(last_box(), c.message);
    EXPECT_EQ(dialogs_.boxes.back().caption, "Error");
    EXPECT_EQ(focused(), control(c.focus));
    std::vector<std::string> written = {"usesocks", "usepna"};
    written.insert(written.end(), c.written.begin(), c.written.end());
    EXPECT_EQ(keys("ProxyServices"), written);
    EXPECT_TRUE(sheet_->isVisible());
    delete sheet_;
  }
}

TEST_F(ServicesPageTest, ANewWebPortWarnsOnceStartedAndLeavesTheListenerAlone) {
  // Stands for the port the running program listens on; the page's new value has to differ from it
  // to bring the warning.
  runtime.web_port = 80;
  open_page(1);
  type(WEB, "8081");
  ASSERT_TRUE(apply());
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(last_box(), "Please restart the server to use the new port number");
  EXPECT_EQ(dialogs_.boxes[0].caption, "Warning");
  EXPECT_EQ(read_text("ProxyServices", "web"), "8081");
  // Apply changes the stored port only. The running value stays until a restart, as the warning
  // says.
  EXPECT_EQ(runtime.web_port, 80);
  // While the program is still starting, the new port is simply stored.
  delete sheet_;
  dialogs_.boxes.clear();
  // With the flag at 1 the web port is not yet in use, so there is nothing to restart and no box
  // is shown.
  runtime.startup_flag = 1;
  open_page(1);
  type(WEB, "8082");
  ASSERT_TRUE(apply());
  EXPECT_TRUE(dialogs_.boxes.empty());
  // The runtime record is shared between tests, so the flag goes back to 0 for those that follow.
  runtime.startup_flag = 0;
}

TEST_F(ServicesPageTest, SocksIsMovedHaltedAndStartedAtOnce) {
  // SOCKS starts on a, is moved to b, and after being halted starts again on c.
  int a = unused_port(), b = unused_port(), c = unused_port();
  start_services("[ProxyServices]\nsocksport=" + std::to_string(a) + "\nusepna=0\n");
  ASSERT_TRUE(accepts(a));
  open_page(1);
  // On opening, the page has noted the running service and its port; Apply needs this to tell a
  // move from a start or a halt.
  EXPECT_TRUE(state().socks);
  EXPECT_EQ(state().socks_port, a);

  // Moved: the new port takes connections, the old one refuses them, no restart needed.
  type(SOCKS_PORT, QString::number(b));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(accepts(b));
  EXPECT_FALSE(accepts(a));
  EXPECT_TRUE(line(" SOCKS service restarted on port " + std::to_string(b)));
  EXPECT_EQ(read_text("ProxyServices", "socksport"), std::to_string(b));
  // A second Apply changes nothing more.
  std::size_t lines = lines_now();
  ASSERT_TRUE(apply());
  EXPECT_EQ(lines_now(), lines);
  EXPECT_TRUE(accepts(b));

  // Halted.
  click(USE_SOCKS);
  ASSERT_TRUE(apply());
  EXPECT_FALSE(accepts(b));
  EXPECT_TRUE(line(" SOCKS service halted on port " + std::to_string(b)));
  EXPECT_EQ(read_text("ProxyServices", "usesocks"), "0");
  // -1 means that no slot holds the service.
  EXPECT_EQ(special_service_slot(SpecialService::socks), -1);

  // Started again, in the first free slot from 3.
  click(USE_SOCKS);
  type(SOCKS_PORT, QString::number(c));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(accepts(c));
  EXPECT_EQ(special_service_slot(SpecialService::socks), 3);
  EXPECT_TRUE(running(3));
  EXPECT_EQ(read_text("ProxyServices", "usesocks"), "1");
  EXPECT_TRUE(dialogs_.boxes.empty());
}

TEST_F(ServicesPageTest, APortInUseKeepsThePageOpenAndTheNextAttemptWorks) {
  int a = unused_port(), taken = unused_port(), free = unused_port();
  start_services("[ProxyServices]\nsocksport=" + std::to_string(a) + "\nusepna=0\n");
  open_page(1);
  // Keeps the port occupied until the test ends, so the later attempt has to use another one.
  Holder holder(taken);
  type(SOCKS_PORT, QString::number(taken));
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Port " + std::to_string(taken) + " already in use");
  EXPECT_EQ(dialogs_.boxes.back().caption, "Error");
  EXPECT_EQ(focused(), field(SOCKS_PORT));
  // The refused number is selected whole, so typing replaces it.
  EXPECT_EQ(field(SOCKS_PORT)->selectedText().toStdString(), std::to_string(taken));
  // The keys are written before the port is opened, so the refused port stays in the settings
  // although nothing listens on it.
  EXPECT_EQ(read_text("ProxyServices", "usesocks"), "1");
  EXPECT_EQ(read_text("ProxyServices", "socksport"), std::to_string(taken));
  EXPECT_TRUE(line(" Error - Could not open port " + std::to_string(taken) + " - SOCKS service suspended"));
  // A failed move does not fall back to the old port: SOCKS is down until an Apply succeeds.
  EXPECT_FALSE(accepts(a));
  EXPECT_TRUE(sheet_->isVisible());
  // The next attempt, on a free port, starts it there.
  type(SOCKS_PORT, QString::number(free));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(accepts(free));
  EXPECT_EQ(state().socks_port, free);
}

TEST_F(ServicesPageTest, PnaIsStartedMovedAndHaltedAtOnce) {
  int a = unused_port(), b = unused_port(), taken = unused_port();
  // Both services are off and none has been started, so PNA goes into slot 3, the first one free
  // for it.
  write_text("ProxyServices", "usesocks", "0");
  write_text("ProxyServices", "usepna", "0");
  open_page(1);
  click(USE_PNA);
  type(PNA_PORT, QString::number(a));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(accepts(a));
  int slot = special_service_slot(SpecialService::pna);
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(service_table[slot].local_port, a);
  EXPECT_EQ(read_text("ProxyServices", "usepna"), "1");
  EXPECT_EQ(read_text("ProxyServices", "pnaport"), std::to_string(a));
  // Started, its port is recorded too: a second Apply neither restarts nor moves it.
  std::size_t lines = lines_now();
  ASSERT_TRUE(apply());
  EXPECT_EQ(lines_now(), lines);
  // An empty port field keeps the port it runs on rather than one the system would pick.
  type(PNA_PORT, "");
  ASSERT_TRUE(apply());
  EXPECT_EQ(lines_now(), lines);
  EXPECT_TRUE(accepts(a));
  EXPECT_EQ(read_text("ProxyServices", "pnaport"), std::to_string(a));
  {
    // Holds the port only within this block; the refusal inside must not keep the move to b after
    // it from working.
    Holder holder(taken);
    type(PNA_PORT, QString::number(taken));
    EXPECT_FALSE(apply());
    // The PNA wording has no "already", unlike that of SOCKS and DNS.
    EXPECT_EQ(last_box(), "Port " + std::to_string(taken) + " in use");
    EXPECT_EQ(focused(), field(PNA_PORT));
  }
  type(PNA_PORT, QString::number(b));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(accepts(b));
  EXPECT_FALSE(accepts(a));
  click(USE_PNA);
  ASSERT_TRUE(apply());
  EXPECT_FALSE(accepts(b));
  EXPECT_EQ(read_text("ProxyServices", "usepna"), "0");
}

TEST_F(ServicesPageTest, DnsIsCheckedThenStartedMovedAndHaltedAtOnce) {
  int a = unused_port(), b = unused_port(), remote = unused_port();
  write_text("ProxyServices", "usesocks", "0");
  write_text("ProxyServices", "usepna", "0");
  open_page(1);
  // DNS and both its ports are set to good values first, so only the server addresses can cause
  // the refusals below.
  click(USE_DNS);
  type(DNS_LOCAL, QString::number(a));
  type(DNS_REMOTE, QString::number(remote));
  // Primary and secondary address, then the message and the control to be focused. In order: no
  // primary, a host name instead of an address, the broadcast address, and a good primary with a
  // secondary of three parts only.
  const std::pair<std::pair<const char*, const char*>, std::pair<const char*, int>> refusals[] = {
      {{"", ""}, {"Please enter the address of your ISP's primary DNS server", PRIMARY}},
      {{"dns.example", ""},
       {"The address of your primary DNS server is invalid\r\nPlease use a valid ip address eg 10.0.0.1", PRIMARY}},
      {{"255.255.255.255", ""},
       {"The address of your primary DNS server is invalid\r\nPlease use a valid ip address eg 10.0.0.1", PRIMARY}},
      {{"127.0.0.1", "10.0.0"},
       {"The address of your secondary DNS server is invalid\r\nPlease use a valid ip address eg 10.0.0.1",
        SECONDARY}},
  };
  for (const auto& [servers, refusal] : refusals) {
    type(PRIMARY, servers.first);
    type(SECONDARY, servers.second);
    EXPECT_FALSE(apply());
    EXPECT_EQ(last_box(), refusal.first);
    EXPECT_EQ(focused(), control(refusal.second));
    EXPECT_EQ(read_text("ProxyServices", "usedns"), "1");
    // "usedns" is stored before the addresses are checked, the ports only after. Reading with
    // "unwritten" as the default shows that the key is missing.
    EXPECT_EQ(read_text("ProxyServices", "dnsint", "unwritten"), "unwritten");
    EXPECT_FALSE(datagram_bound(a));
  }
  type(PRIMARY, "127.0.0.1");
  type(SECONDARY, "");  // none is fine
  ASSERT_TRUE(apply());
  EXPECT_TRUE(datagram_bound(a));
  int slot = special_service_slot(SpecialService::dns);
  // Asserted, not just expected: a slot of -1 would index outside the service table on the next
  // line.
  ASSERT_GE(slot, 3);
  EXPECT_EQ(service_table[slot].upstream_port, remote);
  // DNS needs a relay circuit tied to its socket besides the table slot, and it is found through
  // that socket.
  RelayCircuit* circuit = circuit_by_socket(service_table[slot].listener);
  ASSERT_NE(circuit, nullptr);
  EXPECT_EQ(circuit->dns_mark, 1);
  EXPECT_EQ(read_text("ProxyServices", "dnsint"), std::to_string(a));
  EXPECT_EQ(read_text("ProxyServices", "dnsext"), std::to_string(remote));
  EXPECT_EQ(read_text("ProxyServices", "primarydns"), "127.0.0.1");
  EXPECT_EQ(read_text("ProxyServices", "secondarydns"), "");

  // A port in use: refused, the service not running; the next attempt starts it afresh on a
  // free port, with its circuit again.
  int taken = unused_port();
  {
    // DNS listens on UDP, so the port has to be held by a datagram socket; a TCP holder would not
    // be in its way.
    Holder holder(taken, SOCK_DGRAM);
    type(DNS_LOCAL, QString::number(taken));
    EXPECT_FALSE(apply());
    EXPECT_EQ(last_box(), "Port " + std::to_string(taken) + " already in use");
    EXPECT_EQ(focused(), field(DNS_LOCAL));
    EXPECT_FALSE(datagram_bound(a));
    // The failed move takes the circuit away together with the old socket, leaving none behind for
    // a service that is not running.
    EXPECT_EQ(first_circuit(), nullptr);
  }
  type(DNS_LOCAL, QString::number(b));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(datagram_bound(b));
  // The service was started anew, so its slot is looked up again rather than taken from before.
  slot = special_service_slot(SpecialService::dns);
  ASSERT_GE(slot, 3);
  circuit = circuit_by_socket(service_table[slot].listener);
  ASSERT_NE(circuit, nullptr);
  EXPECT_EQ(circuit->dns_mark, 1);
  // Moved while running: the circuit follows its socket.
  type(DNS_LOCAL, QString::number(a));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(datagram_bound(a));
  EXPECT_FALSE(datagram_bound(b));
  // A move keeps the slot but opens a new socket, so the circuit has to be looked up by the
  // listener now in the table.
  circuit = circuit_by_socket(service_table[slot].listener);
  ASSERT_NE(circuit, nullptr);
  EXPECT_EQ(circuit->dns_mark, 1);
  EXPECT_EQ(circuit->client_socket, service_table[slot].listener);

  click(USE_DNS);
  ASSERT_TRUE(apply());
  EXPECT_FALSE(datagram_bound(a));
  EXPECT_EQ(read_text("ProxyServices", "usedns"), "0");
  EXPECT_EQ(first_circuit(), nullptr);
  // Four refused addresses and one port in use make five boxes; the successful Applies added none.
  EXPECT_EQ(dialogs_.boxes.size(), 5u);
}

TEST_F(ServicesPageTest, BadInputIsClampedOrRefusedAndPlantsNothing) {
  write_text("ProxyServices", "usesocks", "0");
  write_text("ProxyServices", "usepna", "0");
  open_page(1);
  // Port fields: digits only, never above 65535.
  type(WEB, "8a0-8");
  EXPECT_EQ(text(WEB), "808");
  type(WEB, "99999");
  // The fifth 9 would make 99999, above 65535, so that key is refused and four digits remain.
  EXPECT_EQ(text(WEB), "9999");
  // A value edited into ps.ini by hand is cut to a port when applied.
  field(WEB)->setText("70000");
  // Text fields: as long as their key's buffer, and a line end never starts a new line.
  type(FTP_USER, QString(10000, 'u'));
  EXPECT_EQ(text(FTP_USER).size(), 511u);
  // setText puts the line ends in without keystrokes. Written out whole, this value would add a
  // [main] section to the settings file; only "pw" may be stored.
  field(FTP_PASSWORD)->setText("pw\n[main]\nstarted=0");
  click(USE_PROXY);
  field(PROXY_NAME)->setText("[proxy]\r\nuseproxy=0");
  type(PROXY_PORT, "3128");
  ASSERT_TRUE(apply());
  // Apply cuts 70000 to 65535 in the field as well as in the stored key, so the two agree.
  EXPECT_EQ(text(WEB), "65535");
  EXPECT_EQ(read_text("ProxyServices", "web"), "65535");
  EXPECT_EQ(read_text("ProxyServices", "ftppassword"), "pw");
  EXPECT_EQ(read_text("ProxyServices", "proxyname"), "[proxy]");
  // The second line of the proxy name read "useproxy=0"; the key still holds what the check box
  // says.
  EXPECT_EQ(read_text("ProxyServices", "useproxy"), "1");
  EXPECT_EQ(read_text("ProxyServices", "ftpusername").size(), 511u);
  // One section in the file shows that the [main] line in the password did not become a section of
  // its own.
  EXPECT_EQ(profile_sections(settings_file_path().c_str()), std::vector<std::string>{"ProxyServices"});
  EXPECT_EQ(read_text("main", "started", "absent"), "absent");
  // Typing and the arrows keep within a port's range (not applied again: nothing starts).
  click(USE_SOCKS);
  type(SOCKS_PORT, "65536");
  EXPECT_EQ(text(SOCKS_PORT), "6553");
  auto* arrows = control<UpDown>(SOCKS_ARROWS);
  type(SOCKS_PORT, "65535");
  // The arrows stop at the ends, 65535 and 1; they neither wrap round nor reach 0.
  arrows->step(1);
  EXPECT_EQ(text(SOCKS_PORT), "65535");
  type(SOCKS_PORT, "1");
  arrows->step(-1);
  EXPECT_EQ(text(SOCKS_PORT), "1");
}

}  // namespace

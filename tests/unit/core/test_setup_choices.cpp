// The setup wizard's settings without its windows: what the pages open with, the checks of
// their Next buttons and what each writes, and the first start without a display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "core/setup_choices.h"
#include "platform/profile.h"
#include "test_support.h"

using namespace qp;
using qp::testing::read_file;
using qp::testing::TempFolder;
using qp::testing::write_file;

namespace {

using Keys = std::vector<std::string>;

// Runs each test in its own folder, where ps.ini does not exist until settings() or the code under
// test writes it. The helpers keys() and value() then look at the stored result, so a test can
// tell which keys were written as well as what they hold.
class SetupChoicesTest : public ::testing::Test {
 protected:
  // The path is forgotten after the change of folder, so that the next lookup finds the temporary
  // folder and not the one of an earlier test.
  void SetUp() override {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    forget_settings_path();
  }
  // Goes back before folder_ is destroyed, as members outlive TearDown. A failure is added rather
  // than asserted so that the path is still forgotten.
  void TearDown() override {
    if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    forget_settings_path();
  }
  // Replaces the file as a whole: keys from an earlier call in the same test are gone unless the
  // new text repeats them.
  void settings(const std::string& text) {
    write_file(folder_.file("ps.ini"), text);
    profile_sync_changes();
  }
  // Gives the names in file order, so comparisons also check the order in which new keys were
  // added.
  Keys keys(const char* section) { return profile_section_keys(section, settings_file_path().c_str()); }
  // The marker default lets a test tell a key that was never written from one that has a value.
  std::string value(const char* section, const char* key) { return read_text(section, key, "<missing>"); }

  TempFolder folder_;
  std::string old_;
};

TEST_F(SetupChoicesTest, PagesOpenWithTheDefaultsOrWhatIsStored) {
  SetupChoices fresh = read_setup_choices();
  EXPECT_EQ(fresh.type, CONNECT_BY_LAN);
  EXPECT_EQ(fresh.ras, "");
  EXPECT_EQ(fresh.web, "80");
  EXPECT_FALSE(fresh.use_proxy);
  EXPECT_EQ(fresh.proxy_name, "");
  EXPECT_EQ(fresh.proxy_port, "8080");
  EXPECT_TRUE(fresh.use_socks);
  EXPECT_EQ(fresh.socks_port, "1080");

  // All eight values differ from the defaults checked above, so a setting that was not read would
  // show up.
  settings("[dialup]\ntype=0\nras=home line\n[ProxyServices]\nweb=8081\nuseproxy=1\nproxyname=proxy.isp\n"
           "proxyport=3128\nusesocks=0\nsocksport=1081\n");
  SetupChoices stored = read_setup_choices();
  EXPECT_EQ(stored.type, CONNECT_BY_MODEM);
  EXPECT_EQ(stored.ras, "home line");
  EXPECT_EQ(stored.web, "8081");
  EXPECT_TRUE(stored.use_proxy);
  EXPECT_EQ(stored.proxy_name, "proxy.isp");
  EXPECT_EQ(stored.proxy_port, "3128");
  EXPECT_FALSE(stored.use_socks);
  EXPECT_EQ(stored.socks_port, "1081");

  // A connection type other than 0 is a router to the dialler, and so to the wizard.
  settings("[dialup]\ntype=7\n");
  EXPECT_EQ(read_setup_choices().type, CONNECT_BY_LAN);
}

TEST_F(SetupChoicesTest, PortsAreOneTo65535InDigitsOnly) {
  // Zero doubles as the answer for "not a port". The pairs around the edges are 0 and 1, and 65535
  // and 65536; a leading zero is accepted ("080" is 80), while a sign, a space or a letter
  // anywhere refuses the whole text.
  const std::pair<const char*, int> cases[] = {
      {"80", 80},  {"1", 1},    {"65535", 65535}, {"080", 80}, {"", 0},       {"0", 0},   {"65536", 0},
      {"99999", 0}, {"abc", 0}, {"8o", 0},        {"-80", 0},  {"+80", 0},    {" 80", 0}, {"123456", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(setup_port(text), port) << '"' << text << '"';
}

TEST_F(SetupChoicesTest, TheProfileListSelectsTheStoredProfileOrTheFirst) {
  // Two names differ only in case, so "home" must pick the second entry by exact comparison. A
  // name that matches nothing falls back to the first entry, and an empty list gives an empty
  // name.
  const Keys profiles = {"work", "home", "Home"};
  EXPECT_EQ(preselected_profile(profiles, "home"), "home");
  EXPECT_EQ(preselected_profile(profiles, "HOME"), "work");  // exactly equal, case too
  EXPECT_EQ(preselected_profile(profiles, ""), "work");
  EXPECT_EQ(preselected_profile({}, "home"), "");
}

TEST_F(SetupChoicesTest, ConnectionPageWritesTheTypeAndTheProfile) {
  SetupChoices lan;
  // With a LAN connection the profile is neither checked nor stored, so only "type" appears in the
  // file.
  lan.ras = "ignored";
  EXPECT_EQ(write_connection_choices(lan), SetupRefusal::none);
  EXPECT_EQ(keys("dialup"), Keys{"type"});
  EXPECT_EQ(value("dialup", "type"), "1");

  // Its profile is left empty, which a modem connection may not have: the type is stored, then the
  // page refuses.
  SetupChoices modem;
  modem.type = CONNECT_BY_MODEM;
  EXPECT_EQ(write_connection_choices(modem), SetupRefusal::no_profile);
  EXPECT_EQ(value("dialup", "type"), "0");  // written before the refusal, and kept
  EXPECT_EQ(value("dialup", "ras"), "<missing>");
  EXPECT_STREQ(setup_refusal_box(SetupRefusal::no_profile).text, "Please enter a dial up connection...");
  EXPECT_STREQ(setup_refusal_box(SetupRefusal::no_profile).caption, "Warning");

  // The next try, with a profile chosen, goes through.
  modem.ras = "home";
  EXPECT_EQ(write_connection_choices(modem), SetupRefusal::none);
  // The type comes first because the refused try already stored it; the second try only adds
  // "ras".
  EXPECT_EQ(keys("dialup"), (Keys{"type", "ras"}));
  EXPECT_EQ(value("dialup", "ras"), "home");
}

// Each check refuses after what comes before it is written; nothing after it is.
TEST_F(SetupChoicesTest, ServicesPageChecksInOrderAndKeepsWhatItWroteBefore) {
  // One row per way through the page: the choices entered, the refusal expected, and the keys that
  // must be in the section afterwards, in file order.
  struct Case {
    const char* name;
    SetupChoices choices;
    SetupRefusal refusal;
    Keys written;
  };
  // Starts from the default choices and applies one change, so each row states only what makes it
  // different.
  auto with = [](auto change) {
    SetupChoices c;
    change(c);
    return c;
  };
  // The rows follow the page's order: web port, proxy switch, proxy address, proxy port, then
  // SOCKS. For example, proxy port "abc" stops after web, useproxy and proxyname, so neither
  // proxyport nor the SOCKS keys are written. The SOCKS port is the exception: 70000 is out of
  // range, yet it brings no refusal and only its own key is skipped.
  const Case cases[] = {
      {"defaults", SetupChoices{}, SetupRefusal::none, {"web", "useproxy", "usesocks", "socksport"}},
      {"empty web port", with([](SetupChoices& c) { c.web = ""; }), SetupRefusal::no_web_port, {}},
      {"web port 0", with([](SetupChoices& c) { c.web = "0"; }), SetupRefusal::no_web_port, {}},
      {"web port 65536", with([](SetupChoices& c) { c.web = "65536"; }), SetupRefusal::no_web_port, {}},
      {"web port of letters", with([](SetupChoices& c) { c.web = "www"; }), SetupRefusal::no_web_port, {}},
      {"proxy without address", with([](SetupChoices& c) { c.use_proxy = true; }), SetupRefusal::no_proxy_address,
       {"web", "useproxy"}},
      {"proxy port of letters",
       with([](SetupChoices& c) {
         c.use_proxy = true;
         c.proxy_name = "proxy.isp";
         c.proxy_port = "abc";
       }),
       SetupRefusal::no_proxy_port,
       {"web", "useproxy", "proxyname"}},
      {"proxy port 0",
       with([](SetupChoices& c) {
         c.use_proxy = true;
         c.proxy_name = "proxy.isp";
         c.proxy_port = "0";
       }),
       SetupRefusal::no_proxy_port,
       {"web", "useproxy", "proxyname"}},
      {"proxy on",
       with([](SetupChoices& c) {
         c.use_proxy = true;
         c.proxy_name = "proxy.isp";
       }),
       SetupRefusal::none,
       {"web", "useproxy", "proxyname", "proxyport", "usesocks", "socksport"}},
      {"SOCKS port unusable: the stored one stays",
       with([](SetupChoices& c) {
         c.use_socks = false;
         c.socks_port = "70000";
       }),
       SetupRefusal::none,
       {"web", "useproxy", "usesocks"}},
  };
  for (const Case& c : cases) {
    // Resets the file for each row; otherwise keys stored by the row before would be counted as
    // written by this one.
    settings("");
    EXPECT_EQ(write_service_choices(c.choices), c.refusal) << c.name;
    EXPECT_EQ(keys("ProxyServices"), c.written) << c.name;
  }
  EXPECT_STREQ(setup_refusal_box(SetupRefusal::no_web_port).text, "Please enter a port for web requests");
  EXPECT_STREQ(setup_refusal_box(SetupRefusal::no_proxy_address).text,
               "Please enter the address of your ISP's proxy server");
  EXPECT_STREQ(setup_refusal_box(SetupRefusal::no_proxy_port).text,
               "Please enter the port number for your ISP's proxy server");
  EXPECT_STREQ(setup_refusal_box(SetupRefusal::no_proxy_port).caption, "Error");

  settings("");
  // A complete pass with the proxy on, compared as file text, so that the values and the 0 or 1
  // form of the switches are checked along with the key order.
  SetupChoices on;
  on.use_proxy = true;
  on.proxy_name = "proxy.isp";
  on.proxy_port = "3128";
  on.socks_port = "1081";
  ASSERT_EQ(write_service_choices(on), SetupRefusal::none);
  EXPECT_EQ(read_file(settings_file_path()),
            "[ProxyServices]\nweb=80\nuseproxy=1\nproxyname=proxy.isp\nproxyport=3128\nusesocks=1\nsocksport=1081\n");
}

TEST_F(SetupChoicesTest, AValueNeverAddsALineToTheSettings) {
  SetupChoices c;
  c.use_proxy = true;
  // Stored as it stands, this text would open a [main] section and set "started". The value is cut
  // at the first line break, so only "proxy.isp" is kept and no second section appears.
  c.proxy_name = "proxy.isp\r\n[main]\r\nstarted=1";
  ASSERT_EQ(write_service_choices(c), SetupRefusal::none);
  EXPECT_EQ(profile_sections(settings_file_path().c_str()), Keys{"ProxyServices"});
  EXPECT_EQ(value("ProxyServices", "proxyname"), "proxy.isp");
}

TEST_F(SetupChoicesTest, WithoutADisplayTheDefaultsAreTakenAsIfFinished) {
  // The empty list means no dial-up profiles; the default type is LAN, so none is needed.
  std::vector<std::string> said = take_unattended_setup(read_setup_choices(), {});
  EXPECT_EQ(read_file(settings_file_path()),
            "[dialup]\ntype=1\n\n[ProxyServices]\nweb=80\nuseproxy=0\nusesocks=1\nsocksport=1080\n");
  ASSERT_GE(said.size(), 5u);
  // The lines are joined so that the checks look for the words wherever they fall, without fixing
  // which line holds them.
  std::string text;
  for (const auto& line : said) text += line + "\n";
  EXPECT_NE(text.find("[dialup] type=1"), std::string::npos) << text;
  EXPECT_NE(text.find("web=80"), std::string::npos) << text;
  EXPECT_NE(text.find("useproxy=0"), std::string::npos) << text;
  EXPECT_NE(text.find("socksport=1080"), std::string::npos) << text;
  EXPECT_NE(text.find("edit " + settings_file_path()), std::string::npos) << text;
  EXPECT_NE(text.find("Run Wizard..."), std::string::npos) << text;
}

TEST_F(SetupChoicesTest, WithoutADisplayStoredValuesStayAndUnusableOnesGetTheirDefaults) {
  settings("[ProxyServices]\nweb=8081\nuseproxy=1\nproxyname=proxy.isp\nproxyport=3128\nusesocks=0\n");
  // Usable stored values pass through unchanged, including a SOCKS switch that is off, the
  // opposite of its default.
  take_unattended_setup(read_setup_choices(), {});
  EXPECT_EQ(value("ProxyServices", "web"), "8081");
  EXPECT_EQ(value("ProxyServices", "proxyname"), "proxy.isp");
  EXPECT_EQ(value("ProxyServices", "proxyport"), "3128");
  EXPECT_EQ(value("ProxyServices", "usesocks"), "0");

  // What the pages would refuse: the web port of letters, the proxy without an address.
  settings("[ProxyServices]\nweb=www\nuseproxy=1\nsocksport=0\n");
  // Nobody is there to correct a refused page, so each bad value is replaced: web "www" becomes
  // 80, the proxy with no address is switched off, and SOCKS port 0 becomes 1080.
  take_unattended_setup(read_setup_choices(), {});
  EXPECT_EQ(value("ProxyServices", "web"), "80");
  EXPECT_EQ(value("ProxyServices", "useproxy"), "0");
  EXPECT_EQ(value("ProxyServices", "socksport"), "1080");
}

TEST_F(SetupChoicesTest, WithoutADisplayAModemTakesAListedProfile) {
  settings("[dialup]\ntype=0\nras=home\n");
  // The stored "home" is second in the list, so keeping it shows that the first entry is not
  // simply taken.
  take_unattended_setup(read_setup_choices(), {"work", "home"});
  EXPECT_EQ(value("dialup", "ras"), "home");

  settings("[dialup]\ntype=0\nras=gone\n");
  // The stored profile is no longer listed, so the first one replaces it.
  take_unattended_setup(read_setup_choices(), {"work", "home"});
  EXPECT_EQ(value("dialup", "ras"), "work");

  // No profile at all: the type stays a modem, "ras" unset, and the services are written.
  settings("[dialup]\ntype=0\n");
  std::vector<std::string> said = take_unattended_setup(read_setup_choices(), {});
  EXPECT_EQ(keys("dialup"), Keys{"type"});
  EXPECT_EQ(value("dialup", "type"), "0");
  EXPECT_EQ(value("ProxyServices", "web"), "80");
  std::string text;
  for (const auto& line : said) text += line + "\n";
  // The message is the only sign of the missing profile, since the setup carries on with the
  // services.
  EXPECT_NE(text.find("no dial-up profile was found"), std::string::npos) << text;
}

}  // namespace

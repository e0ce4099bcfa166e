// The dialler against the real dialpilot in scripted mode, as a separate process. The
// dialler's waits are real one-second sleeps, so these use small "timeout" and "delay" values.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "core/exchange_box.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "dialup/dialler.h"
#include "dialup/helper.h"
#include "dialup_fixture.h"
#include "scripted_dialogs.h"
#include "platform/ipc.h"
#include "platform/net_interfaces.h"
#include "platform/window.h"

using namespace qp;
using namespace qp::testing;

namespace {

class Dialler : public DialupFolder {
 protected:
  void SetUp() override {
    DialupFolder::SetUp();
    reset_dialler();
    set_helper_program("");  // dialpilot beside this test program, in the build's bin folder
    runtime_folder_ = folder_.file("run");
    ASSERT_EQ(mkdir(runtime_folder_.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime_folder_.c_str(), 1);
    script_ = folder_.file("script.txt");
    setenv("DIALPILOT_SCRIPT", script_.c_str(), 1);
    write_text("dialup", "type", "0");
    write_text("dialup", "ras", "testline");
    write_text("dialup", "timeout", "3");
    write_text("dialup", "retries", "3");
    write_text("dialup", "delay", "0");
  }
  void TearDown() override {
    stop_helper();
    // The helper leaves the folder as it closes; give it a moment so no process outlives us.
    for (int i = 0; i < 50 && find_window(HELPER_CLASS, HELPER_TITLE); ++i) {
      pump_messages();
      sleep_ms(20);
    }
    reset_dialler();
    while (first_session()) release_session(first_session());
    while (first_circuit()) release_circuit(first_circuit());
    unsetenv("DIALPILOT_SCRIPT");
    unsetenv("XDG_RUNTIME_DIR");
    DialupFolder::TearDown();
  }
  void script(const std::string& text) { write_file(script_, text); }
  bool helper_running() { return find_window(HELPER_CLASS, HELPER_TITLE) != 0; }

  std::string runtime_folder_;
  std::string script_;
  ScriptedDialogs dialogs_;  // counts the busy cursor's on and off
};

TEST_F(Dialler, BusyFourTimesWithThreeRetries) {
  script("BUSY\nBUSY\nBUSY\nBUSY\nOK\n");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  std::vector<std::string> expected = {
      " Dialing testline (1 of 4)", " Line is busy", " Dialing testline (2 of 4)", " Line is busy",
      " Dialing testline (3 of 4)", " Line is busy", " Dialing testline (4 of 4)", " Line is busy",
      " Line is busy (no more retries)"};
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(category_of("Dialing testline (1 of 4)"), 12);
  EXPECT_EQ(category_of(" Line is busy (no more retries)"), 12);
  // The flag was cleared: the next dial runs and takes the script's fifth answer.
  status_list().clear();
  EXPECT_EQ(bring_line_up(), LINE_UP);
  EXPECT_EQ(count_line(" Connected to testline"), 1);
}

TEST_F(Dialler, FailureAnswers) {
  script("FAIL\nFAIL:\nFAIL no carrier\n");
  const char* expected[] = {" Dialup failed", " Dialup failed", " Dialup failed - no carrier"};
  for (const char* line : expected) {
    status_list().clear();
    EXPECT_EQ(bring_line_up(), NO_LINE);
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(count_line(line), 1) << line;
    EXPECT_EQ(count_line(" Dialing testline (1 of 4)"), 1);
  }
}

TEST_F(Dialler, TimeoutZeroTimesOutAtOnce) {
  write_text("dialup", "timeout", "0");
  script("OK\n");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  std::vector<std::string> expected = {" Dialing testline (1 of 4)", " Connection timed out"};
  EXPECT_EQ(lines(), expected);
}

TEST_F(Dialler, LowerCaseOkAndSilenceAreStillDialling) {
  write_text("dialup", "timeout", "1");
  script("ok\n");  // then the script has ended: no answer at all
  for (int i = 0; i < 2; ++i) {
    status_list().clear();
    EXPECT_EQ(bring_line_up(), NO_LINE);
    std::vector<std::string> expected = {" Dialing testline (1 of 4)", " Connection timed out"};
    EXPECT_EQ(lines(), expected);
  }
}

// A window whose posted message plays a second request arriving during the dial.
HttpSession* parked = nullptr;
int nested_result = 99;
int cursor_during_dial = -1;
LResult second_request(Hwnd w, unsigned m, WParam wp, LParam lp) {
  if (m == WM_USER + 50) {
    cursor_during_dial = static_cast<ScriptedDialogs&>(dialog_backend()).wait_cursor_depth;
    nested_result = bring_line_up();
    if (nested_result == DIAL_IN_PROGRESS && parked) parked->waiting_for_line = 1;
    return 0;
  }
  if (m == WM_USER + 51) {
    post_quit_message(0);
    return 0;
  }
  return default_window_proc(w, m, wp, lp);
}

class DiallerWithSecondRequest : public Dialler {
 protected:
  void SetUp() override {
    Dialler::SetUp();
    register_class("SecondRequest", second_request);
    window_ = create_window("SecondRequest", 0, "");
    parked = obtain_session();
    ASSERT_NE(parked, nullptr);
    parked->session_kind = SESSION_FETCH;
    parked->port = 8080;
    nested_result = 99;
  }
  void TearDown() override {
    destroy_window(window_);
    unregister_class("SecondRequest");
    parked = nullptr;
    Dialler::TearDown();
  }
  Hwnd window_ = 0;
};

TEST_F(DiallerWithSecondRequest, ParkedThenFailedByTheDialsEndThenTheNextDialResumesItsOwn) {
  HttpSession* other = obtain_session();  // not waiting: left alone
  RelayCircuit* circuit = obtain_circuit();
  ASSERT_NE(circuit, nullptr);
  circuit->waiting_for_line = 1;
  script("WAIT 1\nFAIL no dial tone\nOK\n");
  post_message(window_, WM_USER + 50, 0, 0);
  EXPECT_EQ(bring_line_up(), NO_LINE);
  EXPECT_EQ(nested_result, DIAL_IN_PROGRESS);
  EXPECT_EQ(cursor_during_dial, 1);      // busy while dialling
  EXPECT_EQ(dialogs_.wait_cursor_depth, 0);  // and back to the arrow
  EXPECT_EQ(count_line(" Dialup failed - no dial tone"), 1);
  // Closed by the failed dial itself, whoever asked for the line: a caller that fails only
  // its own request (a relay circuit does) leaves none of them waiting.
  EXPECT_EQ(parked->in_use, 0);
  EXPECT_EQ(circuit->in_use, 0);
  EXPECT_EQ(other->in_use, 1);
  EXPECT_EQ(active_sessions(), 1u);

  // The next dial, with a request parked on it again, succeeds and takes that one along.
  parked = obtain_session();
  ASSERT_NE(parked, nullptr);
  parked->session_kind = SESSION_FETCH;
  parked->port = 8080;
  nested_result = 99;
  post_message(window_, WM_USER + 50, 0, 0);
  EXPECT_EQ(bring_line_up(), LINE_UP);
  EXPECT_EQ(nested_result, DIAL_IN_PROGRESS);
  EXPECT_EQ(parked->waiting_for_line, 0);
  EXPECT_EQ(count_line(" Connected to testline"), 1);
}

TEST_F(DiallerWithSecondRequest, ParkedRequestsAreResumedWhenTheDialSucceeds) {
  RelayCircuit* circuit = obtain_circuit();
  ASSERT_NE(circuit, nullptr);
  circuit->waiting_for_line = 1;
  circuit->resume_operation = 0;
  script("WAIT 1\nOK\n");
  post_message(window_, WM_USER + 50, 0, 0);
  EXPECT_EQ(bring_line_up(), LINE_UP);
  EXPECT_EQ(nested_result, DIAL_IN_PROGRESS);
  EXPECT_EQ(count_line(" Connected to testline"), 1);
  // Restarted at once on the new connection, not left for a next request that may never come.
  EXPECT_EQ(parked->waiting_for_line, 0);
  EXPECT_EQ(circuit->waiting_for_line, 0);
  // The next request finds the connection established.
  EXPECT_EQ(bring_line_up(), LINE_UP);
  EXPECT_EQ(count_line("Dialing testline (1 of 4)"), 1);  // nothing was dialled again
}

TEST_F(DiallerWithSecondRequest, QuitDuringTheWaitAbandonsTheDial) {
  script("WAIT 5\nOK\n");
  post_message(window_, WM_USER + 51, 0, 0);
  EXPECT_EQ(bring_line_up(), NO_LINE);
  EXPECT_EQ(count_line(" Connected to testline"), 0);
  Message m;
  EXPECT_FALSE(get_message(m));  // the quit is still posted for the main loop
}

TEST_F(Dialler, RefusedDialRequestGivesNoLineWithoutMessage) {
  script("REFUSE\n");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  std::vector<std::string> expected = {" Dialing testline (1 of 4)"};
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(dialogs_.wait_cursor_depth, 0);  // put back, unlike a stuck busy cursor
}

TEST_F(Dialler, WithoutAScriptAnUnknownProfileIsRefused) {
  // pppd, NetworkManager or neither: a name that is not one of the machine's profiles is never
  // handed to pon or nmcli.
  unsetenv("DIALPILOT_SCRIPT");
  write_text("dialup", "ras", "--no-such-profile");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  std::vector<std::string> expected = {" Dialing --no-such-profile (1 of 4)"};
  EXPECT_EQ(lines(), expected);
  for (const std::string& name : list_dialup_profiles()) EXPECT_NE(name, "--no-such-profile");
}

TEST_F(Dialler, HelperMissing) {
  set_helper_program(folder_.file("dialpilot"));
  EXPECT_EQ(bring_line_up(), NO_LINE);
  EXPECT_EQ(count_line("  Error cannot load dialpilot"), 1);
  EXPECT_EQ(category_of("  Error cannot load dialpilot"), 8);
  EXPECT_EQ(bring_line_up(), NO_LINE);  // the flag was cleared
  EXPECT_EQ(count_line("  Error cannot load dialpilot"), 2);
  EXPECT_EQ(dialogs_.wait_cursor_depth, 0);
}

TEST_F(Dialler, RouterModeNeedsNoHelper) {
  delete_section("dialup");
  set_helper_program(folder_.file("dialpilot"));
  EXPECT_EQ(bring_line_up(), LINE_UP);
  write_text("dialup", "type", "5");
  EXPECT_EQ(bring_line_up(), LINE_UP);
  hang_up();
  EXPECT_TRUE(lines().empty());
}

TEST_F(Dialler, AccessTimesRefuseBeforeAnyDial) {
  for (const char* day : {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"})
    write_text("accesstimes", day, "0");
  script("OK\n");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  std::vector<std::string> expected = {" Dialup request refused (outside time limits)"};
  EXPECT_EQ(lines(), expected);
  EXPECT_FALSE(helper_running());
}

TEST_F(Dialler, HelperDyingMidDialLeavesAStaleSocketAndTheNextDialStartsAFreshOne) {
  write_text("dialup", "timeout", "2");
  script("EXIT\nOK\n");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  EXPECT_EQ(count_line(" Connection timed out"), 1);
  // The closing sequence already started a fresh helper past the dead one's socket file.
  EXPECT_TRUE(helper_running());
  status_list().clear();
  EXPECT_EQ(bring_line_up(), LINE_UP);
  EXPECT_EQ(count_line(" Connected to testline"), 1);
}

TEST_F(Dialler, EstablishedConnectionHangUpAndProfiles) {
  script("PROFILE office\nOK\nPROFILE home dsl\n");
  EXPECT_EQ(bring_line_up(), LINE_UP);
  Hwnd helper = find_window(HELPER_CLASS, HELPER_TITLE);
  ASSERT_NE(helper, 0u);
  EXPECT_NE(send_message(helper, DP_CONNECTED, 0, 0), 0);
  status_list().clear();
  EXPECT_EQ(bring_line_up(), LINE_UP);  // "using established connection": nothing dialled
  EXPECT_TRUE(lines().empty());

  hang_up();
  EXPECT_EQ(count_line(" Disconnecting testline "), 1);
  EXPECT_EQ(category_of(" Disconnecting testline "), 12);
  EXPECT_EQ(send_message(helper, DP_CONNECTED, 0, 0), 0);

  std::vector<std::string> expected = {"office", "home dsl"};
  EXPECT_EQ(list_dialup_profiles(), expected);

  stop_helper();
  for (int i = 0; i < 50 && helper_running(); ++i) sleep_ms(20);
  EXPECT_FALSE(helper_running());
}

TEST_F(Dialler, LineAddressIsTheFirstPppInterfacesAddress) {
  std::string expected = interface_address("ppp");  // "" on a machine without a dial-up line
  char address[16] = "stale";
  EXPECT_EQ(line_address(address, sizeof address), expected.empty() ? 0 : 1);
  EXPECT_EQ(std::string(address), expected);
  EXPECT_EQ(line_address(nullptr, 0), 0);
}

// The sibling mail server: the first window titled with "Quellmail" but not "About".
int prods_main = 0;
int prods_about = 0;
LResult mail_main(Hwnd w, unsigned m, WParam wp, LParam lp) {
  if (m == MSG_MAIL_SERVER_PROD) ++prods_main;
  return default_window_proc(w, m, wp, lp);
}
LResult mail_about(Hwnd w, unsigned m, WParam wp, LParam lp) {
  if (m == MSG_MAIL_SERVER_PROD) ++prods_about;
  return default_window_proc(w, m, wp, lp);
}

TEST_F(Dialler, ProdReachesTheMailServerAndSkipsItsAboutBox) {
  register_class("FakeMailAbout", mail_about);
  register_class("FakeMailMain", mail_main);
  Hwnd about = create_window("FakeMailAbout", 0, "About Quellmail");
  Hwnd other = create_window("FakeMailAbout", 0, "Notes");
  Hwnd main = create_window("FakeMailMain", 0, "Quellmail - 3 messages");
  Hwnd second = create_window("FakeMailMain", 0, "Quellmail again");
  ASSERT_TRUE(publish_window(main));
  prod_mail_server();
  EXPECT_EQ(prods_main, 1);
  EXPECT_EQ(prods_about, 0);
  for (Hwnd w : {about, other, main, second}) destroy_window(w);
  unregister_class("FakeMailAbout");
  unregister_class("FakeMailMain");
}

}  // namespace

// dialpilot's NetworkManager path against a stand-in nmcli first on PATH (pon is not there, so
// pppd is not chosen): it records its arguments, one per line, and answers like nmcli.
constexpr const char* kFakeNmcli = R"(#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_NMCLI_LOG"], "a") as f:
    f.write("\n".join(args) + "\n--\n")
state = os.environ["FAKE_NMCLI_STATE"]
if args[:4] == ["-t", "-f", "NAME", "connection"]:
    if "--active" in args:
        if os.path.exists(state):
            print(open(state).read().strip())
    else:
        print("office\nhome\\:dsl\nbusy line")
elif args[:3] == ["connection", "up", "id"]:
    if args[3] == "office":
        open(state, "w").write("office\n")
        print("Connection successfully activated")
        sys.exit(0)
    if args[3] == "busy line":
        print("Error: Connection activation failed: The modem is busy.", file=sys.stderr)
        sys.exit(4)
    print("Error: Connection activation failed: No carrier", file=sys.stderr)
    sys.exit(4)
elif args[:3] == ["connection", "down", "id"]:
    if os.path.exists(state):
        os.remove(state)
)";

class DiallerNetworkManager : public Dialler {
 protected:
  void SetUp() override {
    Dialler::SetUp();
    unsetenv("DIALPILOT_SCRIPT");
    std::string bin = folder_.file("fakebin");
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    write_file(bin + "/nmcli", kFakeNmcli);
    ASSERT_EQ(chmod((bin + "/nmcli").c_str(), 0700), 0);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", bin.c_str(), 1);
    log_ = folder_.file("nmcli.log");
    setenv("FAKE_NMCLI_LOG", log_.c_str(), 1);
    setenv("FAKE_NMCLI_STATE", folder_.file("active").c_str(), 1);
  }
  void TearDown() override {
    Dialler::TearDown();
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_NMCLI_LOG");
    unsetenv("FAKE_NMCLI_STATE");
  }
  std::string log() { return read_file(log_); }
  std::string old_path_;
  std::string log_;
};

TEST_F(DiallerNetworkManager, ProfilesDialEstablishedAndHangUp) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 stands in for nmcli";
  std::vector<std::string> expected = {"office", "home:dsl", "busy line"};
  EXPECT_EQ(list_dialup_profiles(), expected);

  write_text("dialup", "ras", "office");
  EXPECT_EQ(bring_line_up(), LINE_UP);
  EXPECT_EQ(count_line(" Connected to office"), 1);
  EXPECT_NE(log().find("connection\nup\nid\noffice\n--"), std::string::npos) << log();
  status_list().clear();
  EXPECT_EQ(bring_line_up(), LINE_UP);  // nmcli lists it as active: nothing dialled
  EXPECT_TRUE(lines().empty());

  hang_up();
  EXPECT_NE(log().find("connection\ndown\nid\noffice\n--"), std::string::npos) << log();
}

TEST_F(DiallerNetworkManager, FailureTextBusyAndUnknownProfiles) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 stands in for nmcli";
  write_text("dialup", "retries", "0");
  write_text("dialup", "ras", "home:dsl");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  EXPECT_EQ(count_line(" Dialup failed - Error: Connection activation failed: No carrier"), 1) << log();

  write_text("dialup", "ras", "busy line");
  EXPECT_EQ(bring_line_up(), NO_LINE);
  EXPECT_EQ(count_line(" Line is busy"), 1);
  EXPECT_EQ(count_line(" Line is busy (no more retries)"), 1);

  write_text("dialup", "ras", "-h; reboot");
  status_list().clear();
  EXPECT_EQ(bring_line_up(), NO_LINE);
  std::vector<std::string> expected = {" Dialing -h; reboot (1 of 1)"};
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(log().find("reboot"), std::string::npos);  // never handed to nmcli
}

// Windows of other programs: a real second program (ipc_peer) publishes a window and answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc_peer/peer_harness.h"
#include "ipc_peer/peer_protocol.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "test_support.h"

namespace {

using namespace qp;
using namespace qp::peer;
namespace fs = std::filesystem;

std::vector<std::string>& events() {
  static std::vector<std::string> list;
  return list;
}
Hwnd asked_peer = 0;  // where kAskBack sends its echo

LResult local_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  switch (message) {
    case WM_SETTEXT:
      events().push_back("settext " + std::string(reinterpret_cast<const char*>(lparam)));
      break;
    case CB_ADDSTRING: {
      std::string text = reinterpret_cast<const char*>(lparam);
      events().push_back("add " + text);
      return static_cast<LResult>(text.size());
    }
    case kAskBack:
      events().push_back("askback");
      return send_message(asked_peer, kEcho, wparam, 1);
    case kLater:
      events().push_back("later");
      return 0;
    case kProbe:
      events().push_back("probe " + std::to_string(wparam));
      return 4242;
    case kRawPost:
      events().push_back("raw");
      return 0;
    case kAfterGarbage:
      events().push_back("after garbage");
      return 0;
    default:
      break;
  }
  return default_window_proc(window, message, wparam, lparam);
}

LParam text_lparam(const std::string& text) { return reinterpret_cast<LParam>(text.c_str()); }

bool logged(const std::string& event) {
  return std::find(events().begin(), events().end(), event) != events().end();
}

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().c_str());
    set_remote_send_timeout(10000);
    static bool registered = register_class("QpLocal", local_proc);
    ASSERT_TRUE(registered);
    events().clear();
    local_ = create_window("QpLocal", 0, "local");
    ASSERT_NE(local_, 0u);
  }

  void TearDown() override {
    for (int pid : pids_) kill_and_reap(pid);
    destroy_window(local_);
    asked_peer = 0;
  }

  int run_peer(const std::vector<std::string>& arguments) {
    int pid = start_program(peer_program(), arguments);
    EXPECT_GT(pid, 0);
    pids_.push_back(pid);
    return pid;
  }

  // Starts a serving peer and waits for its window.
  Hwnd start_peer(const std::string& title, int* pid_out = nullptr) {
    int pid = run_peer({"serve", title});
    if (pid_out) *pid_out = pid;
    Hwnd found = 0;
    EXPECT_TRUE(wait_until([&] { return (found = find_window(kPeerClass, title.c_str())) != 0; }, false));
    return found;
  }

  // Runs a peer to its end without pumping (nothing else may reap it meanwhile).
  void run_peer_to_end(const std::vector<std::string>& arguments) {
    int pid = run_peer(arguments);
    auto status = wait_for_end(pid);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
  }

  // The peer's wait status once it ended; it is then no longer killed at the end.
  std::optional<int> wait_for_end(int pid) {
    auto status = wait_exit(pid);
    if (status) std::erase(pids_, pid);
    return status;
  }

  std::string folder() const { return runtime_.path() + "/quellport"; }

  std::vector<std::string> socket_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  qp::testing::TempFolder runtime_;
  std::unique_ptr<ScopedEnv> runtime_env_;
  std::vector<int> pids_;
  Hwnd local_ = 0;
};

TEST_F(IpcTest, FindsPeerByClassAndTitleOnly) {
  Hwnd peer = start_peer("peer one");
  ASSERT_NE(peer, 0u);
  EXPECT_TRUE(is_remote_window(peer));
  EXPECT_TRUE(is_window(peer));
  EXPECT_FALSE(is_remote_window(local_));
  EXPECT_EQ(socket_files(), std::vector<std::string>{"QpPeer~peer%20one"});

  // The same window keeps its handle while its program lives.
  EXPECT_EQ(find_window(kPeerClass, "peer one"), peer);
  EXPECT_EQ(find_window("qppeer", "PEER ONE"), peer);  // compared without case, as local windows
  EXPECT_EQ(find_window(kPeerClass, ""), peer);        // an empty text matches any
  EXPECT_EQ(find_window("", "peer one"), peer);
  EXPECT_EQ(find_window(kPeerClass, "peer two"), 0u);
  EXPECT_EQ(find_window("Other", "peer one"), 0u);
  EXPECT_EQ(find_window(kPeerClass, "peer"), 0u);
  EXPECT_EQ(window_text(peer), "peer one");
  // A local window of the same description is found first.
  Hwnd mine = create_window("QpLocal", 0, "peer one");
  EXPECT_EQ(find_window("QpLocal", "peer one"), mine);
  destroy_window(mine);
}

TEST_F(IpcTest, SendReturnsThePeersResult) {
  Hwnd peer = start_peer("echo");
  ASSERT_NE(peer, 0u);
  struct Case {
    WParam wparam;
    LParam lparam;
  } cases[] = {{0, 0}, {1, 2}, {7, -30}, {WParam{1} << 40, 5}, {3, LParam{-1} << 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(send_message(peer, kEcho, c.wparam, c.lparam), static_cast<LResult>(c.wparam * 3) + c.lparam)
        << c.wparam << " " << c.lparam;
  }
  // Text travels with CB_ADDSTRING; the peer answers with the length it received.
  EXPECT_EQ(send_message(peer, CB_ADDSTRING, 0, text_lparam("abc def")), 7);
}

TEST_F(IpcTest, PeerWritesIntoTheBoxItWasGivenDuringTheCall) {
  Hwnd peer = start_peer("helper");
  ASSERT_NE(peer, 0u);
  Hwnd box = create_window("QpLocal", local_, "profile");
  for (LParam answer = 0; answer < 3; ++answer) {
    set_window_text(box, "profile");
    events().clear();
    EXPECT_EQ(send_message(peer, kWriteBack, box, answer), 1);
    // The write was a send to this program, handled while it waited for the answer.
    EXPECT_EQ(window_text(box), kAnswers[answer]);
    EXPECT_EQ(events(), std::vector<std::string>{std::string("settext ") + kAnswers[answer]});
  }
}

TEST_F(IpcTest, PeerAnswersLaterIntoTheBoxSeenAfterPumping) {
  Hwnd peer = start_peer("helper");
  ASSERT_NE(peer, 0u);
  Hwnd box = create_window("QpLocal", local_, "profile");
  for (LParam answer = 0; answer < 3; ++answer) {
    set_window_text(box, "profile");
    EXPECT_EQ(send_message(peer, kWriteLater, box, answer), 0);
    // The answer arrives when this program next handles its messages, as a dial's poll does.
    EXPECT_EQ(window_text(box), "profile");
    EXPECT_TRUE(wait_until([&] { return window_text(box) == kAnswers[answer]; }, true)) << answer;
  }
}

TEST_F(IpcTest, ComboStringsAreAddedBeforeTheAnswer) {
  Hwnd peer = start_peer("helper");
  ASSERT_NE(peer, 0u);
  Hwnd combo = create_window("QpLocal", local_, "");
  EXPECT_EQ(send_message(peer, kAddStrings, combo, 0), 100 + 13 + 14);
  EXPECT_EQ(events(), (std::vector<std::string>{"add first profile", "add second profile"}));
}

TEST_F(IpcTest, SendsNestBothWays) {
  Hwnd peer = start_peer("nest");
  ASSERT_NE(peer, 0u);
  asked_peer = peer;
  // peer -> kAskBack(5) -> here -> kEcho(5, 1) -> peer = 16; the peer adds 1.
  EXPECT_EQ(send_message(peer, kNested, local_, 5), 17);
  EXPECT_EQ(events(), std::vector<std::string>{"askback"});
}

TEST_F(IpcTest, PostArrivesAndIsAnsweredByPost) {
  Hwnd peer = start_peer("poster");
  ASSERT_NE(peer, 0u);
  EXPECT_TRUE(post_message(peer, kPostBack, local_, 42));
  EXPECT_TRUE(post_message(peer, kPostBack, local_, 43));
  EXPECT_TRUE(wait_until([&] { return window_text(local_) == "posted 43"; }, true));
  EXPECT_EQ(events(), (std::vector<std::string>{"settext posted 42", "settext posted 43"}));
}

TEST_F(IpcTest, PostsWaitWhileASendBlocks) {
  Hwnd peer = start_peer("mixed");
  ASSERT_NE(peer, 0u);
  EXPECT_EQ(send_message(peer, kPostThenSend, local_, 0), 5);
  // The peer posted first and sent second; only the send was handled during the wait.
  EXPECT_EQ(events(), std::vector<std::string>{"settext sent"});
  EXPECT_TRUE(wait_until([] { return logged("later"); }, true));
  EXPECT_EQ(events(), (std::vector<std::string>{"settext sent", "later"}));
}

TEST_F(IpcTest, TextTravelsBothWaysUpToItsLimit) {
  Hwnd peer = start_peer("texts");
  ASSERT_NE(peer, 0u);
  const std::string texts[] = {"", "spaces, ~ % / and\ta newline\n", "\xC3\xA4\xE2\x82\xAC", std::string(32768, 'z')};
  for (const std::string& text : texts) {
    EXPECT_NE(send_message(peer, WM_SETTEXT, 0, text_lparam(text)), 0);
    events().clear();
    EXPECT_EQ(send_message(peer, kReportText, local_, 0), static_cast<LResult>(text.size()));
    EXPECT_EQ(window_text(local_), text);
  }
  const std::string too_long(32769, 'y');
  set_last_error(0);
  EXPECT_EQ(send_message(peer, WM_SETTEXT, 0, text_lparam(too_long)), 0);
  EXPECT_EQ(last_error(), WSAEMSGSIZE);
  EXPECT_FALSE(post_message(peer, WM_SETTEXT, 0, text_lparam(too_long)));
  // A pointer into this program's memory is never handed to another.
  char buffer[64] = {};
  set_last_error(0);
  EXPECT_EQ(send_message(peer, WM_GETTEXT, sizeof buffer, reinterpret_cast<LParam>(buffer)), 0);
  EXPECT_EQ(last_error(), WSAEINVAL);
  // The connection is still good after the refusals.
  EXPECT_EQ(send_message(peer, kEcho, 1, 1), 4);
}

TEST_F(IpcTest, SendToAPeerThatNeverAnswersTimesOut) {
  Hwnd peer = start_peer("mute");
  ASSERT_NE(peer, 0u);
  set_remote_send_timeout(300);
  set_last_error(0);
  EXPECT_EQ(send_message(peer, kNeverAnswer, 0, 0), 0);
  EXPECT_EQ(last_error(), WSAETIMEDOUT);
}

TEST_F(IpcTest, PeerDyingMidSendEndsTheSend) {
  int pid = 0;
  Hwnd peer = start_peer("mortal", &pid);
  ASSERT_NE(peer, 0u);
  set_last_error(0);
  EXPECT_EQ(send_message(peer, kExitNow, 0, 0), 0);
  EXPECT_EQ(last_error(), WSAECONNRESET);
  EXPECT_EQ(send_message(peer, kEcho, 1, 1), 0);
  EXPECT_FALSE(post_message(peer, kEcho, 1, 1));
  auto status = wait_for_end(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  // It left its socket behind; nobody accepts there, so it counts as absent and goes.
  EXPECT_EQ(socket_files().size(), 1u);
  EXPECT_EQ(find_window(kPeerClass, "mortal"), 0u);
  EXPECT_TRUE(socket_files().empty());
}

TEST_F(IpcTest, RestartedPeerGetsAFreshHandle) {
  int pid = 0;
  Hwnd first = start_peer("again", &pid);
  ASSERT_NE(first, 0u);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for_end(pid).has_value());
  Hwnd second = start_peer("again");
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(send_message(first, kEcho, 1, 0), 0);
  EXPECT_EQ(send_message(second, kEcho, 1, 0), 3);
}

// As on Windows, a window stops being one when its program ends: callers check is_window
// before they send, and a dead helper would otherwise be "sent" to and waited on.
TEST_F(IpcTest, WindowOfAProgramThatEndedIsNoLongerAWindow) {
  int pid = 0;
  Hwnd peer = start_peer("brief", &pid);
  ASSERT_NE(peer, 0u);
  EXPECT_TRUE(is_window(peer));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for_end(pid).has_value());
  EXPECT_FALSE(is_window(peer));
  set_last_error(0);
  EXPECT_EQ(send_message(peer, kEcho, 1, 0), 0);
  EXPECT_EQ(last_error(), WSAECONNRESET);  // a send to it still says why it failed
}

TEST_F(IpcTest, StaleSocketIsAbsentAndRemoved) {
  run_peer_to_end({"stale", "gone"});
  ASSERT_EQ(socket_files(), std::vector<std::string>{"QpPeer~gone"});
  EXPECT_EQ(find_window(kPeerClass, "gone"), 0u);
  EXPECT_TRUE(socket_files().empty());

  run_peer_to_end({"stale", "gone"});
  std::vector<Hwnd> all = top_level_windows();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](Hwnd h) { return is_remote_window(h); }), 0);
  EXPECT_TRUE(socket_files().empty());
}

TEST_F(IpcTest, PublishingReplacesAStaleSocketButNotALiveOne) {
  run_peer_to_end({"stale", "taken"});
  ASSERT_EQ(socket_files(), std::vector<std::string>{"QpPeer~taken"});
  register_class(kPeerClass, local_proc);
  Hwnd mine = create_window(kPeerClass, 0, "taken");
  ASSERT_TRUE(publish_window(mine));
  EXPECT_EQ(socket_files(), std::vector<std::string>{"QpPeer~taken"});
  // Ours now: another program reaches this window through it.
  std::string out = runtime_.file("probe.txt");
  run_peer({"probe", kPeerClass, "taken", out});
  EXPECT_TRUE(wait_until([&] { return fs::exists(out); }, true));
  EXPECT_EQ(qp::testing::read_file(out), "4242");

  // A second window of the same name is refused while the first is published.
  Hwnd twin = create_window(kPeerClass, 0, "taken");
  EXPECT_FALSE(publish_window(twin));
  unpublish_window(mine);
  EXPECT_TRUE(socket_files().empty());
  EXPECT_TRUE(publish_window(twin));
  destroy_window(twin);
  destroy_window(mine);
  EXPECT_TRUE(socket_files().empty());
  unregister_class(kPeerClass);
}

TEST_F(IpcTest, AnotherProgramFindsAndSendsToAPublishedWindow) {
  // Every character outside letters, digits and "._-" is encoded in the socket's name.
  const char* class_name = "Qp Local/\xC3\xA4";
  ASSERT_TRUE(register_class(class_name, local_proc));
  Hwnd window = create_window(class_name, 0, "a~b%c d");
  ASSERT_TRUE(publish_window(window));
  EXPECT_TRUE(publish_window(window));  // already published
  EXPECT_EQ(socket_files(), std::vector<std::string>{"Qp%20Local%2F%C3%A4~a%7Eb%25c%20d"});
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string out = runtime_.file("probe.txt");
  run_peer({"probe", class_name, "a~b%c d", out});
  EXPECT_TRUE(wait_until([&] { return fs::exists(out); }, true));
  EXPECT_EQ(qp::testing::read_file(out), "4242");
  EXPECT_EQ(events(), std::vector<std::string>{"probe 7"});

  // Destroying the window takes its socket away.
  destroy_window(window);
  EXPECT_TRUE(socket_files().empty());
  unregister_class(class_name);
}

TEST_F(IpcTest, TopLevelWindowsListOtherProgramsWindows) {
  ASSERT_TRUE(publish_window(local_));
  ASSERT_NE(start_peer("Quellmail 2.1"), 0u);
  ASSERT_NE(start_peer("About Quellmail"), 0u);
  std::vector<Hwnd> all = top_level_windows();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), local_);  // this program's first
  std::vector<std::string> titles;
  for (Hwnd h : all) titles.push_back(window_text(h));
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Quellmail 2.1"), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "About Quellmail"), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "local"), 1);  // ours is not listed twice
  // The listed windows take messages like found ones.
  for (Hwnd h : all) {
    if (window_text(h) == "Quellmail 2.1") {
      EXPECT_EQ(send_message(h, kEcho, 2, 0), 6);
    }
  }
}

TEST_F(IpcTest, MalformedFramesCloseOnlyTheirConnection) {
  ASSERT_TRUE(publish_window(local_));
  ASSERT_EQ(socket_files(), std::vector<std::string>{"QpLocal~local"});
  run_peer({"garbage", folder() + "/QpLocal~local", "QpLocal", "local"});
  EXPECT_TRUE(wait_until([] { return logged("after garbage"); }, true));
  // The one good frame among the bad ones was handled; the listener still accepts.
  EXPECT_EQ(std::count(events().begin(), events().end(), "raw"), 1);
  Hwnd peer = start_peer("after");
  EXPECT_EQ(send_message(peer, kEcho, 1, 1), 4);
}

TEST_F(IpcTest, PeerWindowIsNoneOutsideARemoteCall) {
  EXPECT_EQ(peer_window(local_), 0u);
  EXPECT_EQ(peer_window(0), 0u);
}

TEST_F(IpcTest, RuntimeFolderFollowsTheEnvironment) {
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(ipc_folder(), "/run/user/4242/quellport");
  }
  const std::string fallback = "/tmp/quellport-" + std::to_string(::geteuid());
  {
    ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(ipc_folder(), fallback);
  }
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "relative/folder");  // invalid, so ignored
    EXPECT_EQ(ipc_folder(), fallback);
  }
}

TEST_F(IpcTest, RuntimeFolderMustBeOurs) {
  // A link in its place: nothing is published into or found through it.
  qp::testing::TempFolder elsewhere;
  fs::create_symlink(elsewhere.path(), folder());
  EXPECT_FALSE(publish_window(local_));
  EXPECT_EQ(find_window("QpPeer", "x"), 0u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(folder());

  // Ours but open to others: narrowed before use.
  fs::create_directory(folder());
  fs::permissions(folder(), fs::perms(0755));
  EXPECT_TRUE(publish_window(local_));
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unpublish_window(local_);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(folder().c_str(), 4321, 4321), 0);
  EXPECT_FALSE(publish_window(local_));
}

TEST_F(IpcTest, NamesTooLongForASocketAreRefused) {
  Hwnd window = create_window("QpLocal", 0, std::string(200, 'n').c_str());
  EXPECT_FALSE(publish_window(window));
  EXPECT_TRUE(socket_files().empty());
  destroy_window(window);
}

}  // namespace

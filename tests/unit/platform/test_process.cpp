// Starting programs without a shell, reaping them, the shell's open action, termination signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipc_peer/peer_harness.h"
#include "platform/process.h"
#include "platform/window.h"
#include "test_support.h"

namespace {

using namespace qp;
using namespace qp::peer;
namespace fs = std::filesystem;

// Children of this process that have ended but were not waited for.
int zombie_children() {
  int count = 0;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty range and a count of 0
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no readable stat line, and a process may vanish between
    // the listing and the open; both are skipped.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so only the last
    // one ends it. In "42 (a) b) Z 7" that is index 8, and the state letter follows at 8 + 2 = 10.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = 0;
    int parent = 0;
    // Zombies of other parents are left out, so unrelated processes on the machine cannot change
    // the count.
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent) == 2 && state == 'Z' &&
        parent == ::getpid()) {
      ++count;
    }
  }
  return count;
}

TEST(StartProgram, PassesArgumentsLiterallyInTheWorkingFolder) {
  qp::testing::TempFolder temp;
  const std::string folder = temp.file("a folder & $HOME;");
  fs::create_directory(folder);
  const std::string out = temp.file("argv.txt");
  const std::vector<std::string> arguments = {
      "two words", "$(touch pwned)", "; touch pwned", "`touch pwned`", "*", "'\"\\", "", "a|b&c>d<e", "--flag", "~"};
  // The peer takes the first two entries itself, as its mode and output file. It writes its
  // working folder and then the remaining arguments, hence the size of arguments plus one below.
  std::vector<std::string> all = {"argv", out};
  all.insert(all.end(), arguments.begin(), arguments.end());
  int pid = start_program(peer_program(), all, folder);
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  std::vector<std::string> seen = split_nul(qp::testing::read_file(out));
  ASSERT_EQ(seen.size(), arguments.size() + 1);
  EXPECT_EQ(fs::path(seen[0]), fs::canonical(folder));
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), arguments);
  EXPECT_FALSE(fs::exists(temp.file("pwned")));
  // A relative "touch pwned" run by a shell would land in the child's working folder, so that is
  // checked as well as the folder above it.
  EXPECT_FALSE(fs::exists(fs::path(folder) / "pwned"));
}

TEST(StartProgram, KeepsOurFolderWhenNoneIsGiven) {
  qp::testing::TempFolder temp;
  const std::string out = temp.file("argv.txt");
  int pid = start_program(peer_program(), {"argv", out});
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  ASSERT_TRUE(child.wait().has_value());
  std::vector<std::string> seen = split_nul(qp::testing::read_file(out));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(fs::path(seen[0]), fs::current_path());
}

TEST(StartProgram, FailsForAMissingProgramOrFolderWithoutAZombie) {
  qp::testing::TempFolder temp;
  const std::string not_a_program = temp.file("plain.txt");
  qp::testing::write_file(not_a_program, "just text");
  // Executable but no program: run without a shell, it is not run at all.
  const std::string script = temp.file("script");
  // There is no "#!" line, so the kernel refuses to execute it. The execvp family would then retry
  // with /bin/sh, and "pwned" would appear.
  qp::testing::write_file(script, "touch " + temp.file("pwned") + "\n");
  fs::permissions(script, fs::perms::owner_all);
  // Compared as a before and after count, so a zombie left by something earlier does not fail this
  // test.
  int zombies_before = zombie_children();
  struct Case {
    std::string program;
    std::string folder;
  } cases[] = {
      {"/nonexistent/program", ""},
      {"no-such-program-anywhere", ""},  // looked up in PATH
      {not_a_program, ""},               // not executable
      {script, ""},                      // no interpreter line
      {peer_program(), temp.file("no such folder")},
      {"", ""},
  };
  // Each failure must already be known when the call returns, as -1 and not as a pid whose child
  // ends later.
  for (const Case& c : cases) EXPECT_EQ(start_program(c.program, {"exit", "0"}, c.folder), -1) << c.program;
  EXPECT_EQ(zombie_children(), zombies_before);
  EXPECT_FALSE(fs::exists(temp.file("pwned")));
}

TEST(StartProgram, EndedChildrenAreReapedByTheLoop) {
  int pid = start_program(peer_program(), {"exit", "5"});
  // The /proc entry stays while a child is a zombie, so its disappearance proves that the child
  // was reaped and not merely that it ended.
  ASSERT_GT(pid, 0);
  // Nothing here waits for it: the loop does, when it runs.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, true));
  EXPECT_EQ(zombie_children(), 0);
}

// The member order matters: temp_ comes first because path_ and out_ build their values from it,
// and members are destroyed in reverse, so the folder outlives the environment settings that point
// into it.
class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(temp_.file("bin"));
    // A stand-in xdg-open: the peer program, which writes its arguments when called so.
    fs::create_symlink(peer_program(), temp_.file("bin/xdg-open"));
  }
  std::string out() const { return temp_.file("opened.txt"); }

  qp::testing::TempFolder temp_;
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv display_{"DISPLAY", ":99"};
  // PATH holds this one folder, so an xdg-open installed on the machine cannot be picked up.
  ScopedEnv path_{"PATH", temp_.file("bin").c_str()};
  ScopedEnv out_{"QP_OPEN_OUT", out().c_str()};
};

TEST_F(ShellOpen, HandsTheTargetToXdgOpenAsOneArgument) {
  struct Case {
    std::string target;
    std::string argument;
  } cases[] = {
      {"http://example.test/?a=1&b=$(id);c", "http://example.test/?a=1&b=$(id);c"},
      {"/home/user/My Documents/page.htm", "/home/user/My Documents/page.htm"},
      {"--help", "./--help"},  // a target is never an option
      {"-x file", "./-x file"},
  };
  for (const Case& c : cases) {
    // Without this the wait below would be satisfied at once by the previous case's file.
    fs::remove(out());
    EXPECT_TRUE(shell_open(c.target)) << c.target;
    EXPECT_TRUE(wait_until([&] { return fs::exists(out()); }, false)) << c.target;
    EXPECT_EQ(split_nul(qp::testing::read_file(out())), std::vector<std::string>{c.argument});
  }
}

TEST_F(ShellOpen, FailsWithoutADisplayOrWithoutXdgOpen) {
  {
    ScopedEnv no_display("DISPLAY", nullptr);
    EXPECT_FALSE(has_display());
    EXPECT_FALSE(shell_open("http://example.test/"));
  }
  {
    ScopedEnv no_display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(has_display());
  }
  {
    // DISPLAY is still set here, so the failure comes from the program lookup: the folder named in
    // PATH was never created.
    ScopedEnv empty_path("PATH", temp_.file("empty").c_str());
    EXPECT_FALSE(shell_open("http://example.test/"));
  }
  EXPECT_FALSE(shell_open(""));
  EXPECT_FALSE(fs::exists(out()));
}

// The first termination signal closes the window (the peer then ends with 0 when it does so
// at once); a second one ends the process at once, with 128 + the signal.
TEST(Termination, FirstSignalClosesTheWindowSecondEndsTheProcess) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    for (bool slow : {false, true}) {
      SCOPED_TRACE(std::to_string(signal_number) + (slow ? " slow" : " fast"));
      qp::testing::TempFolder temp;
      const std::string marker = temp.file("marker");
      int pid = start_program(peer_program(), {"term", marker, slow ? "slow" : "fast"});
      ASSERT_GT(pid, 0);
      ChildGuard child(pid);
      // A signal sent before the peer is ready could meet the default action and kill it, and
      // WIFEXITED would then be false.
      ASSERT_TRUE(wait_until([&] { return qp::testing::read_file(marker) == "ready"; }, false));
      ASSERT_EQ(::kill(pid, signal_number), 0);
      if (slow) {
        // Two pending signals of the same number merge into one, so the second is sent only after
        // the first has visibly been handled.
        ASSERT_TRUE(wait_until([&] { return qp::testing::read_file(marker) == "closing"; }, false));
        ASSERT_EQ(::kill(pid, signal_number), 0);
      }
      auto status = child.wait();
      ASSERT_TRUE(status.has_value());
      ASSERT_TRUE(WIFEXITED(*status)) << *status;
      // The slow case expects a normal exit with a code, not death by signal: 128 + 15 = 143 for
      // SIGTERM and 128 + 2 = 130 for SIGINT.
      EXPECT_EQ(WEXITSTATUS(*status), slow ? 128 + signal_number : 0);
      if (!slow) {
        EXPECT_EQ(qp::testing::read_file(marker), "closing");
      }
    }
  }
}

}  // namespace

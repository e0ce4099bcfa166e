// Commands with collected output and exit status, started without a shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/command.h"
#include "test_support.h"

using namespace qp;

namespace {

TEST(Command, OutputAndStatus) {
  std::string output;
  int status = -2;
  ASSERT_TRUE(run_command({"printf", "%s|%s", "a b", "$HOME;`x`"}, output, status));
  EXPECT_EQ(output, "a b|$HOME;`x`");  // arguments reach the program as they stand
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(run_command({"false"}, output, status));
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(run_command({"/no/such/program"}, output, status));
  EXPECT_FALSE(run_command({}, output, status));
}

TEST(Command, StopEndsALongCommand) {
  Command c;
  ASSERT_TRUE(c.start({"sleep", "30"}));
  EXPECT_TRUE(c.running());
  EXPECT_FALSE(c.finished());
  c.stop();
  EXPECT_FALSE(c.running());
  EXPECT_TRUE(c.finished());
}

TEST(Command, RunOverItsLimitIsStopped) {
  std::string output;
  int status = 0;
  EXPECT_FALSE(run_command({"sleep", "30"}, output, status, 100));
}

// A command that ignores the polite request is still ended: stop() does not wait for it to
// finish on its own (here it would leave a mark when it did).
TEST(Command, StopEndsACommandThatIgnoresTerminate) {
  qp::testing::TempFolder folder;
  std::string mark = folder.path() + "/finished";
  Command c;
  ASSERT_TRUE(c.start({"sh", "-c", "trap '' TERM; echo ready; sleep 20; : > \"$0\"", mark}));
  // Once it says so, it ignores SIGTERM.
  for (int i = 0; i < 500 && c.output().find("ready") == std::string::npos; ++i) {
    ASSERT_FALSE(c.finished());
    ::usleep(10000);
  }
  ASSERT_NE(c.output().find("ready"), std::string::npos);
  c.stop();
  EXPECT_FALSE(c.running());
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(Command, ProgramOnPath) {
  EXPECT_TRUE(program_on_path("sleep"));
  EXPECT_FALSE(program_on_path("no-such-program-anywhere"));
}

}  // namespace

#include "platform/net_interfaces.h"

namespace {

TEST(NetInterfaces, AddressByNamePrefix) {
  EXPECT_EQ(interface_address("lo"), "127.0.0.1");
  EXPECT_EQ(interface_address("no-such-interface"), "");
  EXPECT_EQ(interface_address(nullptr), "");
}

}  // namespace

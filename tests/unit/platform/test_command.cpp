// Commands with collected output and exit status, started without a shell.
#include <gtest/gtest.h>

#include "platform/command.h"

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

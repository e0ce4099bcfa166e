// Choosing the machine address and the facade's defaults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/dialogs.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/socket.h"
#include "scripted_dialogs.h"
#include "test_support.h"

using namespace qp;
using qp::testing::ScriptedDialogs;
using qp::testing::TempFolder;

namespace {

// Feeds the address choice from QUELLPORT_ADDRESSES instead of the real network and lets
// ScriptedDialogs answer. The script records each question asked, so a test can check both the
// address taken and whether the user was asked at all.
class ChooseAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = current_folder_text();
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    forget_settings_path();
  }
  // The variable belongs to the whole process, so it is removed here to keep this test's addresses
  // out of the next one.
  void TearDown() override {
    unsetenv("QUELLPORT_ADDRESSES");
    if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    forget_settings_path();
  }
  static std::string current_folder_text() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "/";
  }
  // Returns 1 when an address was settled and 0 when there was none, with the results in address_
  // and name_.
  int choose(int mode) { return choose_machine_address(mode, address_, sizeof address_, name_, sizeof name_); }

  TempFolder folder_;
  std::string old_;
  ScriptedDialogs dialogs_;
  char address_[32] = {};
  char name_[260] = {};
};

TEST_F(ChooseAddress, OneAddressIsTakenWithoutAsking) {
  setenv("QUELLPORT_ADDRESSES", "127.0.0.7", 1);
  ASSERT_EQ(choose(0), 1);
  EXPECT_STREQ(address_, "127.0.0.7");
  EXPECT_EQ(std::string(name_), host_name());
  EXPECT_TRUE(dialogs_.address_questions.empty());
  // The choice is also stored, with the host name as "node", so a later start can match against
  // it.
  EXPECT_EQ(read_text("main", "address"), "127.0.0.7");
  EXPECT_EQ(read_text("main", "node"), host_name());
}

TEST_F(ChooseAddress, StoredAddressAmongSeveralIsTakenSilently) {
  setenv("QUELLPORT_ADDRESSES", "127.0.0.2,127.0.0.3,127.0.0.4", 1);
  write_text("main", "address", "127.0.0.3");
  ASSERT_EQ(choose(0), 1);
  EXPECT_STREQ(address_, "127.0.0.3");
  EXPECT_TRUE(dialogs_.address_questions.empty());
}

TEST_F(ChooseAddress, NoMatchAsksAndTakesThePick) {
  setenv("QUELLPORT_ADDRESSES", "127.0.0.2,127.0.0.3,127.0.0.4", 1);
  // Answers are positions counted from zero, so 2 picks the third address, 127.0.0.4.
  dialogs_.address_answers.push_back(2);
  ASSERT_EQ(choose(0), 1);
  EXPECT_STREQ(address_, "127.0.0.4");
  ASSERT_EQ(dialogs_.address_questions.size(), 1u);
  EXPECT_EQ(dialogs_.address_questions[0].addresses.size(), 3u);
  EXPECT_EQ(dialogs_.address_questions[0].preselected, -1);
}

TEST_F(ChooseAddress, APrefixIsNoMatchButIsPreselected) {
  setenv("QUELLPORT_ADDRESSES", "127.0.0.2,127.0.0.10,127.0.0.4", 1);
  write_text("main", "address", "127.0.0.1");
  ASSERT_EQ(choose(0), 1);
  ASSERT_EQ(dialogs_.address_questions.size(), 1u);
  EXPECT_EQ(dialogs_.address_questions[0].preselected, 1);
  EXPECT_STREQ(address_, "127.0.0.10");
}

TEST(AddressDialog, PreselectsTheEntryBeginningWithTheStoredTextIgnoringCase) {
  ScriptedDialogs dialogs;
  std::vector<std::string> listed = {"host-a.lan", "HOST-B.lan", "host-c.lan"};
  struct Case { const char* stored; int preselected; } cases[] = {
      {"host-b", 1}, {"HOST-C.LAN", 2}, {"", -1}, {"other", -1}, {nullptr, -1},
  };
  for (const auto& c : cases) {
    dialogs.address_questions.clear();
    // With no queued answer the script returns the preselected entry, or entry 0 when nothing is
    // preselected.
    EXPECT_EQ(address_dialog(listed, c.stored), c.preselected < 0 ? 0 : c.preselected);
    ASSERT_EQ(dialogs.address_questions.size(), 1u);
    EXPECT_EQ(dialogs.address_questions[0].preselected, c.preselected) << (c.stored ? c.stored : "null");
  }
}

TEST_F(ChooseAddress, ClosedWithoutChoiceTakesTheFirst) {
  setenv("QUELLPORT_ADDRESSES", "127.0.0.2,127.0.0.3", 1);
  // Here -1 stands for a dialog closed without a pick, and the first address is used.
  dialogs_.address_answers.push_back(-1);
  ASSERT_EQ(choose(0), 1);
  EXPECT_STREQ(address_, "127.0.0.2");
}

TEST_F(ChooseAddress, ModeOneAlwaysAsks) {
  // The only address is also the stored one, which mode 0 would take silently; mode 1 still asks
  // and preselects it.
  setenv("QUELLPORT_ADDRESSES", "127.0.0.9", 1);
  write_text("main", "address", "127.0.0.9");
  ASSERT_EQ(choose(1), 1);
  EXPECT_EQ(dialogs_.address_questions.size(), 1u);
  EXPECT_EQ(dialogs_.address_questions[0].preselected, 0);
}

TEST_F(ChooseAddress, NoAddressFails) {
  setenv("QUELLPORT_ADDRESSES", "", 1);
  write_text("main", "address", "127.0.0.5");
  EXPECT_EQ(choose(0), 0);
  // Both modes fail without asking, and the stored address is left as it was.
  EXPECT_EQ(choose(1), 0);
  EXPECT_TRUE(dialogs_.address_questions.empty());
  EXPECT_EQ(read_text("main", "address"), "127.0.0.5");
}

TEST(Dialogs, DefaultButtons) {
  // MB_DEFBUTTON2 and MB_DEFBUTTON3 count along the button row: in Yes, No, Cancel the second is
  // No and the third Cancel. An icon flag does not alter the result.
  struct Case { unsigned flags; int expected; } cases[] = {
      {MB_OK, IDOK}, {MB_OK | MB_ICONERROR, IDOK}, {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, {MB_YESNO, IDYES}, {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL}, {MB_YESNOCANCEL | MB_DEFBUTTON2, IDNO},
  };
  for (const auto& c : cases) EXPECT_EQ(default_button(c.flags), c.expected) << c.flags;
}

}  // namespace

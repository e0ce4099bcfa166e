// The administrator password: protected commands ask, wrong answers run nothing and slow the
// next, the stored form is a salted hash, and the old scrambled form still unlocks once.
#include "platform/clock.h"
#include "ui/password.h"
#include "ui/scrambler.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

int opened = 0;
QWidget* open_probe() {
  ++opened;
  return nullptr;  // a modal run that has ended
}
QWidget* open_probe_at(int) { return open_probe(); }

std::vector<unsigned> waits;
void record_wait(unsigned ms) {
  waits.push_back(ms);
  test_clock::advance(ms);
}

class PasswordTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    opened = 0;
    waits.clear();
    forget_wrong_answers();
    set_password_wait(record_wait);
    test_clock::freeze(true);
    dialog_openers().statistics_window = open_probe;
    dialog_openers().cache_dialog = open_probe;
    dialog_openers().settings_sheet = open_probe_at;
  }
  void TearDown() override {
    set_password_wait(nullptr);
    forget_wrong_answers();
    test_clock::reset();
    UiTest::TearDown();
  }
  void answer(const std::string& text, int button = 1) { dialogs_.entry_answers.push_back({button, text}); }
  std::string stored() { return read_text("esmtp", "ver", "", 1024); }
};

const int PROTECTED_OPENERS[] = {BTN_STATISTICS, BTN_CACHE, CMD_CACHE, BTN_CONFIGURE, CMD_SETTINGS_FIRST,
                                 CMD_SETTINGS_FIRST + 6};

TEST_F(PasswordTest, WithoutAPasswordProtectedCommandsRunWithoutAsking) {
  MainWindow& w = make_window();
  for (int id : PROTECTED_OPENERS) w.command(id);
  EXPECT_EQ(opened, 6);
  EXPECT_TRUE(dialogs_.text_entries.empty());
}

TEST_F(PasswordTest, ProtectedCommandsAskAndOnlyTheRightAnswerRunsThem) {
  write_text("esmtp", "ver", password_stored_form("s3cret pass").c_str());
  MainWindow& w = make_window();
  for (int id : PROTECTED_OPENERS) {
    SCOPED_TRACE(id);
    opened = 0;
    dialogs_.boxes.clear();
    dialogs_.text_entries.clear();
    forget_wrong_answers();
    answer("wrong");
    w.command(id);
    answer("", 1);       // OK on an empty field
    w.command(id);
    answer("s3cret pass", 0);  // Cancel, whatever was typed
    w.command(id);
    EXPECT_EQ(opened, 0);
    ASSERT_EQ(dialogs_.boxes.size(), 1u);  // only the wrong answer says so
    EXPECT_EQ(dialogs_.boxes[0].text, "Password incorrect");
    EXPECT_EQ(dialogs_.boxes[0].caption, "Error");
    EXPECT_EQ(dialogs_.boxes[0].icon(), MB_ICONERROR);
    answer("s3cret pass");
    w.command(id);
    EXPECT_EQ(opened, 1);
    ASSERT_EQ(dialogs_.text_entries.size(), 4u);
    for (const auto& entry : dialogs_.text_entries) {
      EXPECT_EQ(entry.caption, "Enter Password");
      EXPECT_EQ(entry.prompt, "Please enter password");
      EXPECT_EQ(entry.initial, "");
      EXPECT_TRUE(entry.password);
    }
  }
  // The case counts.
  answer("S3CRET PASS");
  EXPECT_EQ(check_the_password(), 0);
  // Disconnect is protected too: its countdown text stays after a wrong answer.
  status_bar().set_text(0, "Time left 00:01:00");
  answer("nope");
  w.command(BTN_DISCONNECT);
  EXPECT_EQ(status_bar().text(0), "Time left 00:01:00");
  answer("s3cret pass");
  w.command(BTN_DISCONNECT);
  EXPECT_EQ(status_bar().text(0), "");
}

TEST_F(PasswordTest, TheStoredFormIsASaltedHashWithoutThePassword) {
  const std::string password = "correct horse battery";
  std::string a = password_stored_form(password);
  std::string b = password_stored_form(password);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);  // salted
  EXPECT_EQ(a.rfind("$argon2id$", 0), 0u);
  for (const std::string& form : {a, b}) {
    EXPECT_EQ(form.find(password), std::string::npos);
    EXPECT_EQ(form.find("horse"), std::string::npos);
    EXPECT_TRUE(password_matches(form, password));
    EXPECT_FALSE(password_matches(form, "correct horse battery "));
    EXPECT_FALSE(password_matches(form, ""));
    EXPECT_FALSE(password_form_outdated(form));
  }
  // Any character the dialog takes can be part of one, which the old form could not hold.
  std::string wide = "pä55 wörd\t€";
  EXPECT_TRUE(password_matches(password_stored_form(wide), wide));
}

TEST_F(PasswordTest, TheOldScrambledFormReadsBackAndKeepsItsSpaces) {
  const std::string text = "my old pass!~";
  std::string first, second, back;
  ASSERT_TRUE(scramble(text, first));
  ASSERT_TRUE(scramble(text, second));
  EXPECT_NE(first, second);  // random fillers
  for (const std::string& form : {first, second}) {
    ASSERT_TRUE(unscramble(form, back));
    EXPECT_EQ(back, text);
    EXPECT_EQ(form.find("old"), std::string::npos);
    EXPECT_EQ(std::count(form.begin(), form.end(), ' '), 2);  // each space stays a space
    EXPECT_TRUE(password_matches(form, text));
    EXPECT_TRUE(password_form_outdated(form));
  }
  // Characters the form has no place for are refused rather than stored wrongly.
  EXPECT_FALSE(scramble("tab\there", first));
  EXPECT_FALSE(scramble("ünicode", first));
  // Forms that this build did not write: outside the alphabet, or fillers cut short.
  EXPECT_FALSE(unscramble("abc\x01", back));
  EXPECT_FALSE(password_matches("\xff\xfe", "x"));
  ASSERT_TRUE(scramble("x", first));
  EXPECT_FALSE(unscramble(first.substr(1), back));
}

TEST_F(PasswordTest, AnOldFormUnlocksWithItsPasswordAndIsReplacedByTheHash) {
  std::string old;
  ASSERT_TRUE(scramble("legacy pw", old));
  write_text("esmtp", "ver", old.c_str());
  answer("legacy");
  EXPECT_EQ(check_the_password(), 0);
  EXPECT_EQ(stored(), old);  // a wrong answer changes nothing
  answer("legacy pw");
  EXPECT_EQ(check_the_password(), 1);
  std::string upgraded = stored();
  EXPECT_EQ(upgraded.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(upgraded.find("legacy"), std::string::npos);
  // It keeps unlocking, now through the hash, and is not rewritten again.
  answer("legacy pw");
  EXPECT_EQ(check_the_password(), 1);
  EXPECT_EQ(stored(), upgraded);
  answer("legacy p");
  EXPECT_EQ(check_the_password(), 0);
}

TEST_F(PasswordTest, AFormThatDoesNotReadBackRefusesEveryAnswer) {
  write_text("esmtp", "ver", "written by another build \x01");
  for (const char* entry : {"written by another build", "x", "\x01"}) {
    answer(entry);
    EXPECT_EQ(check_the_password(), 0) << entry;
  }
  EXPECT_EQ(dialogs_.boxes.size(), 3u);
}

TEST_F(PasswordTest, WrongAnswersInARowSlowTheNextOne) {
  write_text("esmtp", "ver", password_stored_form("right").c_str());
  for (int i = 0; i < 7; ++i) {
    answer("wrong");
    EXPECT_EQ(check_the_password(), 0);
  }
  // The first answer is looked at at once; each one after a wrong one waits longer, up to a cap.
  EXPECT_EQ(waits, (std::vector<unsigned>{500, 1000, 2000, 4000, 8000, 8000}));
  // Cancel waits for nothing and forgets nothing.
  answer("right", 0);
  EXPECT_EQ(check_the_password(), 0);
  EXPECT_EQ(waits.size(), 6u);
  // The right answer waits its turn too, then starts the count afresh.
  answer("right");
  EXPECT_EQ(check_the_password(), 1);
  EXPECT_EQ(waits.back(), 8000u);
  answer("wrong");
  EXPECT_EQ(check_the_password(), 0);
  answer("right");
  EXPECT_EQ(check_the_password(), 1);
  EXPECT_EQ(waits, (std::vector<unsigned>{500, 1000, 2000, 4000, 8000, 8000, 8000, 500}));
  // Time that passed by itself counts: after the delay nobody waits.
  answer("wrong");
  EXPECT_EQ(check_the_password(), 0);
  test_clock::advance(600);
  answer("right");
  EXPECT_EQ(check_the_password(), 1);
  EXPECT_EQ(waits.size(), 8u);
}

}  // namespace

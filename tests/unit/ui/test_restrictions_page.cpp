// The Access Restrictions page: opened from ps.ini and the running lists, its enabling rules,
// the three lists' Add, Edit, Delete, Message and Import, and Apply writing the sections and
// handing the disallowed lists to the running checks.
#include <QCheckBox>
#include <QRadioButton>

#include "access/restrictions.h"
#include "access/restrictions_page.h"
#include "page_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::PageTest;
using qp::testing::write_file;

namespace {

// restrictions() casts page_ without a check, so this index has to keep naming the restrictions
// page in the settings sheet. With another page at 4 the cast would be undefined behaviour rather
// than a failed expectation.
constexpr int PAGE = 4;
// Each name is both the name of a list widget and the prefix of its buttons, as in "allowed.add"
// or "words.import".
const char* const LISTS[3] = {"allowed", "sites", "words"};

// Drives the page through its named widgets, with the user's side played from queues: answer() and
// import_file() must queue a reply before the press that opens the dialog. An import that finds no
// queued file counts as cancelled.
class RestrictionsPageTest : public PageTest {
 protected:
  // The disallowed lists belong to the running checks, not to the page or ps.ini, so closing the
  // sheet does not clear them. Left filled, they would show up in the next test's page.
  void TearDown() override {
    PageTest::TearDown();
    replace_disallowed_lists({}, {});
  }
  RestrictionsPage* restrictions() const { return static_cast<RestrictionsPage*>(page_); }
  QTreeWidget* list(const char* name) const { return named<QTreeWidget>(name); }
  std::vector<std::string> shown(const char* name) const { return rows(list(name)); }
  // Joins list and button, so press("sites", "add") clicks "sites.add". This overload hides the
  // inherited one, which is why the tests write PageTest::press for widgets that belong to no
  // list.
  void press(const char* list_name, const char* button) const {
    PageTest::press((std::string(list_name) + "." + button).c_str());
  }
  bool checked(const char* name) const { return named<QAbstractButton>(name)->isChecked(); }
  // Button 1 is OK and 0 is Cancel. Replies are used in the order they were queued, one for each
  // prompt that opens.
  void answer(const std::string& text, int button = 1) { dialogs_.entry_answers.push_back({button, text}); }
  // The same file is written over on each call, so press import before preparing the next text.
  std::string import_file(const std::string& text) {
    std::string path = folder_.file("import.txt");
    write_file(path, text);
    dialogs_.file_answers.push_back(path);
    return path;
  }
};

TEST_F(RestrictionsPageTest, OpensWithTheSettingsTheRunningListsAndTheHints) {
  // File and running lists are given different disallowed entries on purpose: if
  // "only.in.the.file" or "filed" turned up, the page would have read the wrong source. The
  // running lists have to be replaced before open_page, since the page takes them over as it
  // opens.
  write_file(settings_file_path(),
             "[web-access]\nblocking=2\nsiteblock=1\nwordblock=0\n[allowed-sites]\nsite0=a.test\nsite1=*.b.test\n"
             "[disallowed-sites]\nsite0=only.in.the.file\n[disallowed-words]\nword0=filed\n");
  // The page shows the lists the checks hold, not the file's.
  replace_disallowed_lists({"bad.test", "worse.test*"}, {"xyz"});
  open_page(PAGE);
  EXPECT_EQ(shown("allowed"), (std::vector<std::string>{"a.test", "*.b.test"}));
  EXPECT_EQ(shown("sites"), (std::vector<std::string>{"bad.test", "worse.test*"}));
  EXPECT_EQ(shown("words"), (std::vector<std::string>{"xyz"}));
  EXPECT_TRUE(checked("mode2"));
  EXPECT_EQ(restrictions()->mode(), 2);
  EXPECT_TRUE(checked("siteblock"));
  EXPECT_FALSE(checked("wordblock"));
  // The first entry of each list the mode enables is selected.
  EXPECT_EQ(selected_row(list("sites")), 0);
  // Both of these lists hold entries but are disabled, the allowed one by mode 2 and the words by
  // wordblock=0, so neither gets a selection.
  EXPECT_EQ(selected_row(list("allowed")), -1);
  EXPECT_EQ(selected_row(list("words")), -1);
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());

  const std::pair<const char*, const char*> hints[] = {
      {"allowed", "Sites that can be connected to"},
      {"sites", "Sites that cannot be connected to"},
      {"words", "List of words that are banned in a URL"},
      {"siteblock", "Enable site restriction"},
      {"wordblock", "Enable site restriction based upon words in URL"},
      {"mode0", "Do not restrict web connections"},
      {"mode1", "Allow web connections to certain sites only"},
      {"mode2", "Disllow web connections to certain sites"},
      {"allowed.add", "Add a site to allowed list"},
      {"allowed.edit", "Edit a site in allowed list"},
      {"allowed.delete", "Remove a site from allowed list"},
      {"sites.add", "Add a site to disallowed list"},
      {"sites.edit", "Edit a site in disallowed list"},
      {"sites.delete", "Remove a site from disallowed list"},
      {"words.add", "Add a word to disallow"},
      {"words.edit", "Edit a word to disallow"},
      {"words.delete", "Remove a word from disallowed list"},
      {"allowed.message", "Enter a message when request refused"},
      {"words.import", "Import a list in text format"},
  };
  for (const auto& [name, hint] : hints) EXPECT_EQ(named(name)->toolTip(), hint) << name;
  EXPECT_EQ(named<QAbstractButton>("mode1")->text(), "Allow web access to the following sites only");
}

TEST_F(RestrictionsPageTest, DefaultsAndAModeThePageDoesNotKnow) {
  open_page(PAGE);
  EXPECT_TRUE(checked("mode0"));
  EXPECT_FALSE(checked("siteblock"));
  EXPECT_FALSE(checked("wordblock"));
  for (const char* l : LISTS) EXPECT_TRUE(shown(l).empty()) << l;
  // The first sheet has to go so that the second open_page builds a page from the file written
  // next.
  delete sheet_;

  write_file(settings_file_path(), "[web-access]\nblocking=7\n");
  open_page(PAGE);
  // No radio button stands for 7, so none is checked and mode() gives -1. Apply must take that as
  // "no choice" and not write it over the stored 7.
  for (const char* m : {"mode0", "mode1", "mode2"}) EXPECT_FALSE(checked(m)) << m;
  EXPECT_EQ(restrictions()->mode(), -1);
  // Applied without a choice, the stored mode stays as it was.
  ASSERT_TRUE(apply());
  EXPECT_EQ(read_int("web-access", "blocking", 0), 7);
}

TEST_F(RestrictionsPageTest, TheModeAndTheCheckBoxesEnableTheLists) {
  open_page(PAGE);
  // The first three fields are what the user sets, the last four what must then be enabled.
  // "boxes" covers the siteblock and wordblock check boxes together. The first two rows have both
  // boxes checked and still expect the disallowed lists disabled: the mode outranks the boxes.
  struct Case {
    const char* mode;
    bool site_block, word_block;
    bool allowed, boxes, sites, words;
  };
  const Case cases[] = {
      {"mode0", true, true, false, false, false, false},
      {"mode1", true, true, true, false, false, false},
      {"mode2", false, false, false, true, false, false},
      {"mode2", true, false, false, true, true, false},
      {"mode2", false, true, false, true, false, true},
      {"mode2", true, true, false, true, true, true},
  };
  // One page serves all cases, so the check boxes carry over from row to row and are pressed only
  // where they differ. Row one presses both on, row two presses nothing, row three presses both
  // off.
  for (const Case& c : cases) {
    // The check boxes are set while they can be clicked, then the mode is chosen.
    PageTest::press("mode2");
    if (checked("siteblock") != c.site_block) PageTest::press("siteblock");
    if (checked("wordblock") != c.word_block) PageTest::press("wordblock");
    PageTest::press(c.mode);
    std::string what = std::string(c.mode) + " " + std::to_string(c.site_block) + std::to_string(c.word_block);
    // For each list one button and the list widget itself stand for the whole group, with a
    // different button per list: add, import and message.
    EXPECT_EQ(named("allowed.add")->isEnabled(), c.allowed) << what;
    EXPECT_EQ(list("allowed")->isEnabled(), c.allowed) << what;
    EXPECT_EQ(named("siteblock")->isEnabled(), c.boxes) << what;
    EXPECT_EQ(named("wordblock")->isEnabled(), c.boxes) << what;
    EXPECT_EQ(named("sites.import")->isEnabled(), c.sites) << what;
    EXPECT_EQ(list("sites")->isEnabled(), c.sites) << what;
    EXPECT_EQ(named("words.message")->isEnabled(), c.words) << what;
    EXPECT_EQ(list("words")->isEnabled(), c.words) << what;
  }
  EXPECT_TRUE(sheet_->apply_button()->isEnabled());
}

TEST_F(RestrictionsPageTest, AddEditAndDeleteWithTheirCaptionsAndSelection) {
  struct Texts {
    const char* list;
    const char* add_caption;
    const char* add_prompt;
    const char* edit_caption;
    const char* edit_prompt;
  };
  const Texts texts[] = {
      {"allowed", "Add Allowed Site", "Please enter the site to allow", "Edit Allowed Site",
       "Please edit the site to allow"},
      {"sites", "Add Disallowed Site", "Please enter the site to disallow", "Edit Disllowed Site",
       "Please edit the site to disallow"},
      {"words", "Add Disallowed Word", "Please enter the word to disallow", "Edit Disllowed Word",
       "Please edit the word to disallow"},
  };
  write_file(settings_file_path(), "[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n");
  open_page(PAGE);
  for (const Texts& t : texts) {
    // The buttons of the allowed list work only in mode 1 and those of the other two only in mode
    // 2. Their check boxes are already on from the file.
    if (std::string(t.list) == "allowed") PageTest::press("mode1");
    else PageTest::press("mode2");
    // Cleared for each list, so the counts of 4 and 7 below start from zero.
    dialogs_.text_entries.clear();
    answer("one");
    answer("two");
    answer("");               // OK on an empty field: nothing is added
    answer("three", 0);       // Cancel
    // Four presses use up the four queued answers. The empty and the cancelled one open a prompt
    // as well, so four prompts are recorded while only two entries are added.
    for (int i = 0; i < 4; ++i) press(t.list, "add");
    EXPECT_EQ(shown(t.list), (std::vector<std::string>{"one", "two"})) << t.list;
    // The entry added last becomes the selected one, here row 1.
    EXPECT_EQ(selected_row(list(t.list)), 1);
    ASSERT_EQ(dialogs_.text_entries.size(), 4u);
    EXPECT_EQ(dialogs_.text_entries[0].caption, t.add_caption);
    EXPECT_EQ(dialogs_.text_entries[0].prompt, t.add_prompt);
    EXPECT_EQ(dialogs_.text_entries[0].initial, "");

    // Edit works on the current item. Adding has left "two" selected, so row 0 is chosen first.
    list(t.list)->setCurrentItem(list(t.list)->topLevelItem(0));
    // The new text differs from the old only in case, so an edit that compared without case and
    // saw no change would be caught.
    answer("ONE");
    press(t.list, "edit");
    EXPECT_EQ(dialogs_.text_entries.back().caption, t.edit_caption);
    EXPECT_EQ(dialogs_.text_entries.back().prompt, t.edit_prompt);
    EXPECT_EQ(dialogs_.text_entries.back().initial, "one");
    EXPECT_EQ(shown(t.list), (std::vector<std::string>{"ONE", "two"}));
    answer("", 0);
    press(t.list, "edit");  // cancelled: unchanged
    EXPECT_EQ(shown(t.list), (std::vector<std::string>{"ONE", "two"}));

    // Delete selects the entry before, or the first.
    answer("three");
    // Adding selects "three" at row 2, and deleting it moves the selection to row 1. Deleting row
    // 0 further down has no entry before it, so the selection stays at row 0, now "two".
    press(t.list, "add");
    press(t.list, "delete");
    EXPECT_EQ(shown(t.list), (std::vector<std::string>{"ONE", "two"}));
    EXPECT_EQ(selected_row(list(t.list)), 1);
    list(t.list)->setCurrentItem(list(t.list)->topLevelItem(0));
    press(t.list, "delete");
    EXPECT_EQ(shown(t.list), (std::vector<std::string>{"two"}));
    EXPECT_EQ(selected_row(list(t.list)), 0);
    press(t.list, "delete");
    EXPECT_TRUE(shown(t.list).empty());
    press(t.list, "delete");  // nothing left: nothing happens
    press(t.list, "edit");
    // Four adds, two edits and the add of "three" make seven. The last edit, on an empty list,
    // must not open a prompt, or this would be eight.
    EXPECT_EQ(dialogs_.text_entries.size(), 7u);
  }
}

TEST_F(RestrictionsPageTest, AnEnteredTextNeverCarriesALineEndOrASectionIntoPsIni) {
  write_file(settings_file_path(), "[main]\nstarted=1\n[web-access]\nblocking=2\nsiteblock=1\n");
  open_page(PAGE);
  // An entry ends at its first line end, so only "bad.test" is left of this one. From "[evil]"
  // just the opening bracket is dropped, because a line starting with it would begin a section;
  // the closing one stays.
  answer("bad.test\r\n[main]\r\nstarted=0");
  answer("[evil]");
  press("sites", "add");
  press("sites", "add");
  EXPECT_EQ(shown("sites"), (std::vector<std::string>{"bad.test", "evil]"}));
  answer("Refused\n[main]");
  press("sites", "message");
  ASSERT_TRUE(apply());
  // The order tells when each section was written: the first two were in the file, Messages came
  // with the button press, and disallowed-sites only with Apply.
  EXPECT_EQ(profile_sections(settings_file_path().c_str()),
            (std::vector<std::string>{"main", "web-access", "Messages", "disallowed-sites"}));  // empty lists: none
  EXPECT_EQ(read_int("main", "started", 0), 1);
  EXPECT_EQ(read_text("Messages", "2"), "Refused");
  EXPECT_EQ(ini().find("[evil"), std::string::npos);
}

TEST_F(RestrictionsPageTest, MessagesAreWrittenAtOnceAndStayWhenTheSheetIsCancelled) {
  write_file(settings_file_path(), "[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n");
  open_page(PAGE);
  // Sites and words come first because both can be used in mode 2, which the file sets. The
  // allowed list is last, after the switch to mode 1. The second value is the key under
  // [Messages].
  const std::pair<const char*, const char*> lists[] = {{"sites", "2"}, {"words", "3"}, {"allowed", "1"}};
  for (const auto& [name, key] : lists) {
    if (std::string(name) == "allowed") PageTest::press("mode1");
    answer(std::string("Refused by ") + name);
    press(name, "message");
    EXPECT_EQ(dialogs_.text_entries.back().caption, "Edit Refused Message");
    EXPECT_EQ(dialogs_.text_entries.back().prompt, "Enter message when request is refused");
    // Nothing is stored under this key yet, so the prompt offers the default text. On the second
    // press it offers the stored one.
    EXPECT_EQ(dialogs_.text_entries.back().initial, "Access to this site is not allowed");
    EXPECT_EQ(read_text("Messages", key), std::string("Refused by ") + name);
    answer("", 0);
    press(name, "message");  // cancelled: kept
    EXPECT_EQ(dialogs_.text_entries.back().initial, std::string("Refused by ") + name);
    EXPECT_EQ(read_text("Messages", key), std::string("Refused by ") + name);
  }
  // apply() is not called in this test, so the texts still found after the cancel can only have
  // been written by the Message buttons themselves.
  sheet_->cancel_button()->click();
  qp::testing::flush_deletes();
  EXPECT_EQ(read_text("Messages", "1"), "Refused by allowed");
  EXPECT_EQ(read_text("Messages", "3"), "Refused by words");
}

TEST_F(RestrictionsPageTest, ImportReplacesTheListAndNothingIsWrittenUntilApply) {
  write_file(settings_file_path(), "[web-access]\nblocking=2\nwordblock=1\n");
  replace_disallowed_lists({}, {"old"});
  open_page(PAGE);
  std::string before = ini();
  // Each line gives its first word: "second" is dropped, leading blanks and the carriage return
  // are stripped, and empty or blank lines give no entry. "fourth" counts though no line end
  // follows it.
  import_file("  first second\n\tthird\r\n\n   \nfourth");
  press("words", "import");
  ASSERT_EQ(dialogs_.file_questions.size(), 1u);
  EXPECT_EQ(dialogs_.file_questions[0].title, "Select Import File");
  EXPECT_EQ(dialogs_.file_questions[0].filter, "Text File(*.txt)");
  EXPECT_EQ(shown("words"), (std::vector<std::string>{"first", "third", "fourth"}));
  EXPECT_EQ(selected_row(list("words")), 0);
  // Until Apply the import lives in the page alone: neither ps.ini nor the list the running checks
  // use may have changed.
  EXPECT_EQ(ini(), before);
  EXPECT_EQ(disallowed_words(), (std::vector<std::string>{"old"}));
  EXPECT_TRUE(sheet_->apply_button()->isEnabled());
  // No file answer is queued this time, which stands for a cancelled file dialog.
  press("words", "import");  // the dialog cancelled: the list stays
  EXPECT_EQ(shown("words"), (std::vector<std::string>{"first", "third", "fourth"}));
  ASSERT_TRUE(apply());
  EXPECT_EQ(keys("disallowed-words"), (std::vector<std::string>{"word0", "word1", "word2"}));
  EXPECT_EQ(read_text("disallowed-words", "word2"), "fourth");
  EXPECT_EQ(disallowed_words(), (std::vector<std::string>{"first", "third", "fourth"}));
}

TEST_F(RestrictionsPageTest, BadImportFilesAreCutOrCleanedAndPlantNothing) {
  write_file(settings_file_path(), "[main]\nstarted=1\n[web-access]\nblocking=2\nsiteblock=1\n");
  open_page(PAGE);
  // 100,000 lines: the first 32,000 entries, which is all any reader reads.
  std::string many;
  // The entries are numbered from 0, so the last of the 32,000 that are kept is site31999.
  for (int i = 0; i < 100000; ++i) many += "site" + std::to_string(i) + ".test\n";
  import_file(many);
  press("sites", "import");
  std::vector<std::string> got = shown("sites");
  ASSERT_EQ(got.size(), 32000u);
  EXPECT_EQ(got.back(), "site31999.test");
  EXPECT_EQ(last_box(), "Only the first 32000 entries of the file were imported");
  EXPECT_EQ(dialogs_.boxes.back().caption, "Warning");

  // Binary bytes: control characters and "[" never reach an entry; other bytes stay.
  std::string binary;
  // These 256 bytes give no entry. In the line that holds the printable ones, the word before the
  // space consists of control characters and is empty once they are removed, and what follows the
  // space is no longer the first word.
  for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  // The literal is split after \x01 because a hex escape takes every hex digit that follows and
  // would swallow the "c". Without \x01, "[" and \x7f the word becomes "abcd\xe9". "[main]" loses
  // its bracket, so "started=0" ends up as one more list entry and not as a key of [main].
  binary += "\nab\x01" "c[d\x7f\xe9\n[main]\nstarted=0\n";
  import_file(binary);
  press("sites", "import");
  EXPECT_EQ(restrictions()->entries(RestrictionsPage::sites),
            (std::vector<std::string>{"abcd\xe9", "main]", "started=0"}));

  // A line of 10,000 characters without a line end: read 1,023 characters at a time.
  import_file(std::string(10000, 'w'));
  press("sites", "import");
  got = restrictions()->entries(RestrictionsPage::sites);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].size(), 1023u);
  // Nine full pieces take 9,207 characters, which leaves 793 for the tenth.
  EXPECT_EQ(got[9].size(), 10000u - 9 * 1023);

  // Each import replaced the one before, so this single Apply writes just the ten long pieces.
  // Reading them back equal to the page's entries shows that 1,023 characters survive the way
  // through ps.ini.
  ASSERT_TRUE(apply());
  EXPECT_EQ(profile_sections(settings_file_path().c_str()),
            (std::vector<std::string>{"main", "web-access", "disallowed-sites"}));
  EXPECT_EQ(read_int("main", "started", 0), 1);
  EXPECT_EQ(read_list("disallowed-sites", "site%d", LIST_VALUE, MAX_LIST_KEYS), got);
}

TEST_F(RestrictionsPageTest, ApplyWritesTheSectionsAndTheNextCheckUsesTheLists) {
  write_file(settings_file_path(),
             "[web-access]\nblocking=0\n[allowed-sites]\nsite0=stale\nsite1=stale2\n[disallowed-sites]\nsite0=x\n");
  replace_disallowed_lists({"x"}, {});
  open_page(PAGE);
  // The stored mode 0 keeps all three lists disabled. Mode 1 is chosen only to reach the allowed
  // list, before mode 2 opens the others.
  PageTest::press("mode1");
  answer("a.test");
  press("allowed", "add");
  // The list is now stale, stale2, a.test. Removing row 1 leaves a gap that Apply has to close by
  // numbering afresh: a.test becomes site1.
  list("allowed")->setCurrentItem(list("allowed")->topLevelItem(1));
  press("allowed", "delete");  // stale2
  PageTest::press("mode2");
  PageTest::press("siteblock");
  PageTest::press("wordblock");
  answer("bad.test*");
  press("sites", "add");
  answer("games");
  press("words", "add");
  ASSERT_TRUE(apply());
  EXPECT_EQ(keys("web-access"), (std::vector<std::string>{"blocking", "siteblock", "wordblock"}));
  EXPECT_EQ(read_int("web-access", "blocking", 0), 2);
  EXPECT_EQ(read_int("web-access", "siteblock", 0), 1);
  EXPECT_EQ(read_int("web-access", "wordblock", 0), 1);
  // The allowed list is written although the chosen mode 2 has it disabled.
  EXPECT_EQ(read_list("allowed-sites", "site%d"), (std::vector<std::string>{"stale", "a.test"}));
  EXPECT_EQ(keys("disallowed-sites"), (std::vector<std::string>{"site0", "site1"}));
  EXPECT_EQ(read_list("disallowed-sites", "site%d"), (std::vector<std::string>{"x", "bad.test*"}));
  EXPECT_EQ(read_list("disallowed-words", "word%d"), (std::vector<std::string>{"games"}));
  EXPECT_EQ(disallowed_sites(), (std::vector<std::string>{"x", "bad.test*"}));
  EXPECT_EQ(disallowed_words(), (std::vector<std::string>{"games"}));
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());

  // The next change applies too.
  list("sites")->setCurrentItem(list("sites")->topLevelItem(0));
  press("sites", "delete");
  PageTest::press("wordblock");
  ASSERT_TRUE(apply());
  EXPECT_EQ(disallowed_sites(), (std::vector<std::string>{"bad.test*"}));
  // The default of 1 differs from the expected 0, so a missing key would not pass for an unchecked
  // box.
  EXPECT_EQ(read_int("web-access", "wordblock", 1), 0);
}

TEST_F(RestrictionsPageTest, CancelWritesNothingAndLeavesTheRunningLists) {
  write_file(settings_file_path(), "[web-access]\nblocking=2\nsiteblock=1\n[disallowed-sites]\nsite0=kept\n");
  replace_disallowed_lists({"kept"}, {});
  std::string before = ini();
  // The copy of ps.ini is taken before the page opens, so a write made merely by opening it would
  // be noticed too.
  open_page(PAGE);
  answer("more.test");
  press("sites", "add");
  import_file("imported\n");
  press("sites", "import");
  PageTest::press("mode0");
  sheet_->cancel_button()->click();
  qp::testing::flush_deletes();
  EXPECT_EQ(ini(), before);
  EXPECT_EQ(disallowed_sites(), (std::vector<std::string>{"kept"}));
}

}  // namespace

// The Web Filters page: the list read from [web-filters], the editor's defaults and rules,
// Save's checks in their order, the records written byte for byte, and the list's selection.
#include <QCheckBox>
#include <QComboBox>

#include "access/web_filters_page.h"
#include "ui/page_controls.h"
#include "page_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::PageTest;
using qp::testing::write_file;

namespace {

constexpr int PAGE = 5;
const char* const DAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// These controls follow the editor as a whole: disabled until add or edit opens it, disabled again
// after save or cancel. The hours and days are left out because they also depend on the "always"
// box.
const char* const EDITOR[] = {"active", "kind0", "kind1", "kind2", "filetype", "words", "address", "always",
                              "save", "cancel"};

// Tests reach the controls by object name and can look at a filter in three places: the rows of
// the list, the records the page holds (texts), and the settings file (stored). Saving in the
// editor changes the first two; the file follows only when the sheet is applied, so stored() is
// read after apply().
class WebFiltersPageTest : public PageTest {
 protected:
  // The cast is unchecked, so this may be called only after open_page(PAGE) has put the Web
  // Filters page in page_.
  WebFiltersPage* filters_page() const { return static_cast<WebFiltersPage*>(page_); }
  QTreeWidget* list() const { return named<QTreeWidget>("filters"); }
  QLineEdit* edit(const char* name) const { return named<QLineEdit>(name); }
  QCheckBox* box(const char* name) const { return named<QCheckBox>(name); }
  bool checked(const char* name) const { return named<QAbstractButton>(name)->isChecked(); }
  // A press toggles, so it is sent only when the state differs. Asking for the state a box already
  // has leaves it alone.
  void set(const char* name, bool on) const {
    if (checked(name) != on) press(name);
  }
  // The text goes in key by key, so the field's own limits can refuse single characters. setText
  // would bypass a validator, and some cases below use it for that reason.
  void type_into(const char* name, const QString& text) const {
    QLineEdit* f = edit(name);
    f->clear();
    QTest::keyClicks(f, text);
  }
  void pick_row(int n) const { list()->setCurrentItem(list()->topLevelItem(n)); }
  // Gives one character per day, Sunday first: "0111110" is Monday to Friday. A record holds the
  // same flags joined by dashes, as 0-1-1-1-1-1-0.
  std::string days() const {
    std::string out;
    for (const char* d : DAYS) out += checked(d) ? '1' : '0';
    return out;
  }
  // Reads flags[0] to flags[6], so the string must have seven characters; an empty one must not be
  // passed.
  void set_days(const char* flags) const {
    for (int d = 0; d < 7; ++d) set(DAYS[d], flags[d] == '1');
  }
  std::vector<std::string> stored() const { return read_list("web-filters", "filter%d"); }
  // The records in row order as the page holds them now, whether or not they have been applied.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const FilterRow& r : filters_page()->filters()) out.push_back(r.text);
    return out;
  }
};

TEST_F(WebFiltersPageTest, OpensWithTheStoredFiltersAndShowsTheSelectedOne) {
  // A record holds the active flag, the kind, the value and the time mode (0 always, 1 between, 2
  // outside); modes 1 and 2 add start, end and days. So filter2 is active, refuses 192.168.1.*,
  // and applies outside 8 to 18 on Sunday and Saturday. There is no filter4, and reading stops at
  // that gap: filter5 gets no row.
  write_file(settings_file_path(),
             "[web-filters]\nfilter0=1#0#Executable files (*.exe)#1#9#17#0-1-1-1-1-1-0#\nfilter1=0#1#games, chat#0#\n"
             "filter2=1#2#192.168.1.*#2#8#18#1-0-0-0-0-0-1#\nfilter3=1#7#odd kind#0#\n"
             "filter5=1#1#after a gap#0#\n");
  open_page(PAGE);
  EXPECT_EQ(rows(list()), (std::vector<std::string>{"Executable files (*.exe)|Between 9:00 and 17:00",
                                                    "games, chat|Always active",
                                                    "192.168.1.*|Outside 8:00 and 18:00", "odd kind|Always active"}));
  EXPECT_EQ(list()->headerItem()->text(0), "Reject");
  EXPECT_EQ(list()->headerItem()->text(1), "Applies");
  // The picture tells an active filter from an inactive one.
  QImage on = list()->topLevelItem(0)->icon(0).pixmap(16, 16).toImage();
  QImage off = list()->topLevelItem(1)->icon(0).pixmap(16, 16).toImage();
  // Without this check two missing pictures would compare equal, and the match between rows 0 and
  // 2 below would prove nothing.
  EXPECT_FALSE(on.isNull());
  EXPECT_NE(on, off);
  EXPECT_EQ(on, list()->topLevelItem(2)->icon(0).pixmap(16, 16).toImage());
  for (const char* name : EDITOR) EXPECT_FALSE(named(name)->isEnabled()) << name;

  // Selecting a row fills the editor's fields without opening it. The value goes only to the field
  // of the record's kind, so the words stay empty for an address filter.
  pick_row(2);
  EXPECT_TRUE(checked("kind2"));
  EXPECT_EQ(edit("address")->text(), "192.168.1.*");
  EXPECT_EQ(edit("words")->text(), "");
  EXPECT_FALSE(checked("always"));
  EXPECT_TRUE(checked("outside"));
  EXPECT_EQ(edit("start")->text(), "8");
  EXPECT_EQ(edit("end")->text(), "18");
  EXPECT_EQ(days(), "1000001");
  // Row 1 has no hours or days in its record and comes right after a row with "outside" set, so
  // "always" has to be ticked again rather than left over.
  pick_row(1);
  EXPECT_FALSE(checked("active"));
  EXPECT_TRUE(checked("kind1"));
  EXPECT_EQ(edit("words")->text(), "games, chat");
  EXPECT_TRUE(checked("always"));
  pick_row(3);  // a kind the page has no button for
  // Row 1 left kind1 checked, so finding all three off shows that the old choice is cleared for
  // kind 7.
  for (const char* kind : {"kind0", "kind1", "kind2"}) EXPECT_FALSE(checked(kind)) << kind;
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());  // looking is not changing

  const std::pair<const char*, const char*> hints[] = {
      {"filters", "List of web access filters"},  {"add", "Create a web access filter"},
      {"edit", "Change a web access filter"},     {"delete", "Remove a web access filter"},
      {"active", "Enable or disable a filter"},   {"kind0", "Reject request for file types"},
      {"kind1", "Reject request if keyword found"}, {"kind2", "Reject request if from a certain machine"},
      {"filetype", "List of file types"},         {"words", "Enter keywords to search for"},
      {"address", "Enter ip address to refuse access for"}, {"always", "Specify a time for filter to apply"},
      {"between", "Filter applies between following hours"}, {"outside", "Filter applies outside following hours"},
      {"start", "Starting hour"},                 {"end", "Ending hour"},
      {"Sun", "Apply filter on Sunday"},          {"Wed", "Apply filter on Wednesday"},
      {"Sat", "Apply filter on Saturday"},        {"save", "Save filter"},
      {"cancel", "Cancel filter changes"},
  };
  for (const auto& [name, hint] : hints) EXPECT_EQ(named(name)->toolTip(), hint) << name;
}

TEST_F(WebFiltersPageTest, ANewFilterStartsWithTheDefaults) {
  open_page(PAGE);
  press("add");
  for (const char* name : EDITOR) EXPECT_TRUE(named(name)->isEnabled()) << name;
  EXPECT_TRUE(checked("active"));
  EXPECT_TRUE(checked("kind0"));
  QComboBox* types = named<QComboBox>("filetype");
  QStringList names;
  for (int i = 0; i < types->count(); ++i) names << types->itemText(i);
  // The order matters as well as the texts: the record test picks file types by index, and the
  // chosen text itself is what a record stores.
  EXPECT_EQ(names, (QStringList{"Executable files (*.exe)", "Script files (*.asp *.cgi)",
                                "Pictures (*.bmp *.gif,*.jpg)", "HTML (*.htm)", "Flash file (*.swf)",
                                "Zip file (*.zip)"}));
  EXPECT_EQ(types->currentIndex(), 0);
  EXPECT_EQ(edit("words")->text(), "");
  EXPECT_EQ(edit("address")->text(), "");
  EXPECT_TRUE(checked("always"));
  EXPECT_EQ(edit("start")->text(), "9");
  EXPECT_EQ(edit("end")->text(), "17");
  EXPECT_EQ(days(), "0111110");
  // At all times: the hours and days have nothing to say.
  for (const char* name : {"between", "outside", "start", "end", "Sun", "Fri"})
    EXPECT_FALSE(named(name)->isEnabled()) << name;
  // Unticking it puts the hours back to 9 and 17 and selects Between.
  press("always");
  // Moves the page off its defaults while "always" is unticked. The next two presses of "always"
  // tick and untick it, so a surviving 6 or "outside" would show up below.
  type_into("start", "6");
  press("outside");
  press("always");
  press("always");
  EXPECT_TRUE(checked("between"));
  EXPECT_EQ(edit("start")->text(), "9");
  EXPECT_EQ(edit("end")->text(), "17");
  for (const char* name : {"between", "outside", "start", "end", "Sun", "Fri"})
    EXPECT_TRUE(named(name)->isEnabled()) << name;
  // Hours take two digits up to 23; the arrows stay within 0 and 23.
  type_into("start", "245");
  // The 2 is accepted; 4 would make 24 and 5 would make 25, both above 23, so each is refused and
  // 2 remains.
  EXPECT_EQ(edit("start")->text(), "2");
  // 17 plus 10 would be 27 and stops at 23; below, 2 minus 5 would be -3 and stops at 0.
  named<UpDown>("end.arrows")->step(10);
  EXPECT_EQ(edit("end")->text(), "23");
  named<UpDown>("start.arrows")->step(-5);
  EXPECT_EQ(edit("start")->text(), "0");
}

TEST_F(WebFiltersPageTest, SaveChecksTheEditorInOrder) {
  open_page(PAGE);
  struct Case {
    const char* kind;
    const char* value;  // typed into the kind's field
    bool always;
    const char* start;  // set as text (a record edited by hand can hold anything)
    const char* end;
    const char* days;
    const char* message;  // nullptr: saved
    const char* focus;
  };
  constexpr const char* IP = "Please enter an ip address eg 10.0.0.1";
  const Case cases[] = {
      {"kind1", "", true, "9", "17", "0111110", "Please enter at least one word", "words"},
      {"kind2", "", true, "9", "17", "0111110", IP, "address"},
      {"kind2", "server1", true, "9", "17", "0111110", IP, "address"},
      {"kind2", "1.2.3.4.5-6", true, "9", "17", "0111110", IP, "address"},
      {"kind2", "300-20.1.1.1", true, "9", "17", "0111110", IP, "address"},
      {"kind2", "10.0.0.256", true, "9", "17", "0111110", IP, "address"},
      {"kind2", "my-pc", true, "9", "17", "0111110", IP, "address"},
      {"kind0", "", false, "", "17", "0111110", "Please enter the start time", "start"},
      {"kind0", "", false, "30", "17", "0111110", "Please enter the start time", "start"},
      {"kind0", "", false, "9", "", "0111110", "Please enter the end time", "end"},
      {"kind0", "", false, "17", "9", "0111110", "Please enter a valid end time", "end"},
      {"kind0", "", false, "9", "9", "0111110", "Please enter a valid end time", "end"},
      {"kind0", "", false, "9", "24", "0111110", "Please enter a valid end time", "end"},
      {"kind0", "", false, "9", "17", "0000000", "Please select a day", "Sun"},
      {"kind2", "192.168.1.*", true, "", "", "0000000", nullptr, nullptr},  // at all times: no more checks
      {"kind2", "192.168.*", false, "0", "23", "1000000", nullptr, nullptr},
      {"kind2", "20-10.0.0.1", false, "9", "17", "0111110", nullptr, nullptr},
      {"kind2", "10.0.0.1", true, "9", "17", "0111110", nullptr, nullptr},
      {"kind1", "games, chat", true, "9", "17", "0111110", nullptr, nullptr},
  };
  // No settings file is written here and refused cases are cancelled, so the list should hold
  // exactly as many rows as cases saved so far.
  int saved = 0;
  for (const Case& c : cases) {
    std::string what = std::string(c.kind) + " '" + c.value + "' " + c.start + "-" + c.end + " " + c.days;
    // Opening a new filter restores the defaults, so no case inherits values from the one before.
    press("add");
    press(c.kind);
    if (std::string(c.kind) == "kind1") type_into("words", c.value);
    if (std::string(c.kind) == "kind2") type_into("address", c.value);
    set("always", c.always);
    // This has to follow the "always" box, because unticking it puts the hours back to 9 and 17.
    // setText gets values such as 30 and 24 past the limits that typing obeys, so that Save's own
    // checks are reached.
    edit("start")->setText(c.start);
    edit("end")->setText(c.end);
    set_days(c.days);
    std::size_t boxes = dialogs_.boxes.size();
    press("save");
    if (c.message) {
      // This must be an ASSERT: the lines below read the last box, which does not exist if none
      // was ever shown.
      ASSERT_EQ(dialogs_.boxes.size(), boxes + 1) << what;
      EXPECT_EQ(dialogs_.boxes.back().text, c.message) << what;
      EXPECT_EQ(dialogs_.boxes.back().caption, "Error");
      EXPECT_EQ(dialogs_.boxes.back().icon(), MB_ICONERROR);
      EXPECT_EQ(focused(), named(c.focus)) << what;
      EXPECT_TRUE(named("save")->isEnabled()) << what;  // the editor stays open
      press("cancel");
    } else {
      EXPECT_EQ(dialogs_.boxes.size(), boxes) << what << ": " << last_box();
      EXPECT_FALSE(named("save")->isEnabled()) << what;
      ++saved;
      EXPECT_EQ(list()->topLevelItemCount(), saved);
      EXPECT_EQ(selected_row(list()), saved - 1);  // appended and selected
    }
  }
}

TEST_F(WebFiltersPageTest, RecordsAreWrittenByteForByteWithAHashAfterEveryField) {
  // Both records differ from what the page writes: the first lacks the closing hash, the second
  // has time mode 7 and only two day flags. They show whether untouched text survives Apply.
  write_file(settings_file_path(),
             "[web-filters]\nfilter0=1#0#HTML (*.htm)#1#9#17#0-1-1-1-1-1-0\nfilter1=1#1#odd#7#3#4#1-1#\n");
  open_page(PAGE);
  struct Case {
    bool active;
    const char* kind;
    int file_type;
    const char* value;
    const char* time;  // "always", "between" or "outside"
    const char* start;
    const char* end;
    const char* days;
    const char* record;
  };
  const Case cases[] = {
      {true, "kind0", 0, "", "always", "", "", "", "1#0#Executable files (*.exe)#0#"},
      {true, "kind0", 0, "", "between", "9", "17", "0111110", "1#0#Executable files (*.exe)#1#9#17#0-1-1-1-1-1-0#"},
      {false, "kind1", 0, "games, chat", "always", "", "", "", "0#1#games, chat#0#"},
      {true, "kind2", 0, "192.168.1.10-20", "outside", "8", "18", "1000001",
       "1#2#192.168.1.10-20#2#8#18#1-0-0-0-0-0-1#"},
      {true, "kind0", 5, "", "between", "0", "23", "1111111", "1#0#Zip file (*.zip)#1#0#23#1-1-1-1-1-1-1#"},
      {true, "kind0", 2, "", "always", "", "", "", "1#0#Pictures (*.bmp *.gif,*.jpg)#0#"},
  };
  for (const Case& c : cases) {
    press("add");
    set("active", c.active);
    press(c.kind);
    // Set for every case, whatever its kind: the expected records show that a words or address
    // filter stores only its own value.
    named<QComboBox>("filetype")->setCurrentIndex(c.file_type);
    if (std::string(c.kind) == "kind1") type_into("words", c.value);
    if (std::string(c.kind) == "kind2") type_into("address", c.value);
    set("always", std::string(c.time) == "always");
    // Cases at all times carry empty hours and days, and set_days needs seven flags, so they skip
    // this block. For the others the order counts: unticking "always" selects Between and resets
    // the hours, so the mode, hours and days come after it.
    if (std::string(c.time) != "always") {
      press(c.time);
      type_into("start", c.start);
      type_into("end", c.end);
      set_days(c.days);
    }
    press("save");
    EXPECT_EQ(texts().back(), c.record);
  }
  ASSERT_TRUE(apply());
  // Records read from the file and never edited go back as they stood.
  std::vector<std::string> expected = {"1#0#HTML (*.htm)#1#9#17#0-1-1-1-1-1-0", "1#1#odd#7#3#4#1-1#"};
  for (const Case& c : cases) expected.push_back(c.record);
  EXPECT_EQ(stored(), expected);
  std::vector<std::string> names;
  // Two records from the file and six new ones make filter0 to filter7, numbered without a gap; a
  // gap would end the list at the next reading.
  for (std::size_t n = 0; n < expected.size(); ++n) names.push_back("filter" + std::to_string(n));
  EXPECT_EQ(keys("web-filters"), names);
  // An edit that changes nothing still stores the page's form.
  pick_row(0);
  press("edit");
  press("save");
  // Saving rebuilds the record from the controls, which adds the closing hash that filter0 lacked
  // in the file.
  EXPECT_EQ(texts()[0], "1#0#HTML (*.htm)#1#9#17#0-1-1-1-1-1-0#");
}

TEST_F(WebFiltersPageTest, TheFieldsNeverPlantAFieldOrALine) {
  write_file(settings_file_path(), "[main]\nstarted=1\n");
  open_page(PAGE);
  press("add");
  press("kind1");
  // A hash would split the words into extra fields, and a bracket could open a section. Both
  // hashes and the opening bracket are dropped as they are typed, while the closing bracket stays.
  type_into("words", "bad#0#[main]");
  EXPECT_EQ(edit("words")->text(), "bad0main]");
  edit("words")->insert("x\ny");  // a pasted line end is refused whole
  EXPECT_EQ(edit("words")->text(), "bad0main]");
  press("save");
  ASSERT_TRUE(apply());
  EXPECT_EQ(stored(), (std::vector<std::string>{"1#1#bad0main]#0#"}));
  // A line end that slipped through would let the rest of the words start a line of their own in
  // the file, so the section names are checked too.
  EXPECT_EQ(profile_sections(settings_file_path().c_str()), (std::vector<std::string>{"main", "web-filters"}));
}

TEST_F(WebFiltersPageTest, EditCancelDeleteAndTheActiveFlag) {
  write_file(settings_file_path(),
             "[web-filters]\nfilter0=1#1#one#0#\nfilter1=1#1#two#0#\nfilter2=1#1#three#0#\nfilter3=1#1#four#0#\n");
  open_page(PAGE);
  pick_row(1);
  press("edit");
  type_into("words", "TWO");
  press("save");
  EXPECT_EQ(texts()[1], "1#1#TWO#0#");
  EXPECT_EQ(selected_row(list()), 1);
  // Cancel drops what was typed.
  press("edit");
  type_into("words", "dropped");
  press("cancel");
  EXPECT_EQ(texts()[1], "1#1#TWO#0#");
  // Cancel fills the fields again from the stored record, so "dropped" is gone from the editor as
  // well as from the list.
  EXPECT_EQ(edit("words")->text(), "TWO");
  EXPECT_FALSE(named("words")->isEnabled());
  // The flag of the filter being edited changes its row at once, even if the edit is dropped.
  press("edit");
  press("active");
  EXPECT_EQ(texts()[1], "0#1#TWO#0#");
  press("cancel");
  EXPECT_EQ(texts()[1], "0#1#TWO#0#");
  // While a new filter is made, the rows stay as they are.
  press("add");
  press("active");
  EXPECT_EQ(texts()[1], "0#1#TWO#0#");
  press("cancel");

  // Delete selects the row that takes the deleted one's place, or the one above the last.
  pick_row(1);
  // Deleting TWO at row 1 moves "three" up into that row, which is then selected and shown in the
  // editor. Deleting "four", the last row, afterwards moves the selection up to row 1.
  press("delete");
  EXPECT_EQ(texts(), (std::vector<std::string>{"1#1#one#0#", "1#1#three#0#", "1#1#four#0#"}));
  EXPECT_EQ(selected_row(list()), 1);
  EXPECT_EQ(edit("words")->text(), "three");
  pick_row(2);
  press("delete");
  EXPECT_EQ(selected_row(list()), 1);
  press("delete");
  press("delete");
  EXPECT_EQ(list()->topLevelItemCount(), 0);
  press("delete");  // nothing left
  press("edit");
  EXPECT_FALSE(named("save")->isEnabled());
  ASSERT_TRUE(apply());
  // Applying an empty list has to remove the old filter0 to filter3 keys, or the deleted filters
  // would return at the next reading.
  EXPECT_TRUE(keys("web-filters").empty());
}

TEST_F(WebFiltersPageTest, CancelWritesNothing) {
  write_file(settings_file_path(), "[web-filters]\nfilter0=1#1#one#0#\n");
  // Taken before the page opens, so the comparison at the end covers the whole file and not just
  // this section.
  std::string before = ini();
  open_page(PAGE);
  press("add");
  // Saves a filter with the defaults into the page's list only. With the deletion below, the page
  // holds two kinds of unapplied change when the sheet is cancelled.
  press("save");
  pick_row(0);
  press("delete");
  sheet_->cancel_button()->click();
  // Runs the deferred deletions first, so that anything written while objects are destroyed would
  // also show in the comparison.
  qp::testing::flush_deletes();
  EXPECT_EQ(ini(), before);
}

}  // namespace

// The access-time check and the page operations of the "Allow Internet Access On" block.
#include <gtest/gtest.h>

#include "dialup/access_times.h"
#include "dialup_fixture.h"
#include "scripted_dialogs.h"

using namespace qp;
using namespace qp::testing;

namespace {

// Exercises the check that decides from the local weekday and minute whether dialling is allowed,
// and the load, edit, validate, save and hint operations of the settings page behind the same
// "accesstimes" section. Settings go through the ps.ini of the fixture's temporary folder: a test
// either writes keys, sets the clock and calls the check, or fills an AccessTimesPage and calls a
// page operation. A refusal shows twice, as the result 0 and as this line in the status list. Page
// rows count from Sunday as 0, while the clock helper counts days from Monday.
constexpr const char* kRefused = " Dialup request refused (outside time limits)";

class AccessTimes : public DialupFolder {
 protected:
  // The clock is frozen as well as set, so the minute cannot turn between this call and the check.
  // The fixture's TearDown resets it.
  void at(int hour, int minute, int days = 0) {
    test_clock::freeze(true);
    test_clock::set_wall(local_moment(hour, minute, days));
  }
};

// With nothing stored even minute 0 passes, although a start time is otherwise refused in its own
// minute. Days 0 to 6 run from Monday 14 to Sunday 20 December.
TEST_F(AccessTimes, NoSectionAllowsEveryDayAndMinute) {
  for (int day = 0; day < 7; ++day) {
    for (auto [h, m] : {std::pair{0, 0}, {12, 30}, {23, 59}}) {
      at(h, m, day);
      EXPECT_EQ(access_time_check(), 1) << day << " " << h << ":" << m;
    }
  }
  EXPECT_EQ(count_line(kRefused), 0);
}

struct WindowCase {
  const char* start;
  const char* end;
  int hour, minute;
  // The result expected from the check; 0 also means that exactly one refusal line is expected.
  int allowed;
};

// A minute is allowed when start < now < end. Counted from midnight, 08:00 is 480 and 18:00 is
// 1080, so both of those minutes are refused while 08:01 and 17:59 pass. An end of 24:30 counts as
// 1470, which leaves 23:59 (1439) inside. Only the exact pair 00:00 and 24:00 lets minute 0
// through.
TEST_F(AccessTimes, WindowBoundsAreStrict) {
  const WindowCase cases[] = {
      {"08:00", "18:00", 8, 0, 0},   {"08:00", "18:00", 8, 1, 1},  {"08:00", "18:00", 17, 59, 1},
      {"08:00", "18:00", 18, 0, 0},  {"8:00", "18:00", 7, 59, 0},  {"06:00", "24:00", 6, 1, 1},
      {"06:00", "24:00", 23, 59, 1}, {"06:00", "24:00", 6, 0, 0},
      // A whole day in another form refuses minute 0; an end before the start never allows.
      {"0:00", "24:00", 0, 0, 0},    {"0:00", "24:00", 0, 1, 1},   {"00:00", "24:00", 0, 0, 1},
      {"18:00", "08:00", 20, 0, 0},  {"18:00", "08:00", 3, 0, 0},  {"08:00", "24:30", 23, 59, 1},
  };
  for (const WindowCase& c : cases) {
    // The list keeps its lines from case to case, so without this the count below would include
    // earlier refusals.
    status_list().clear();
    write_text("accesstimes", "Monday1", c.start);
    write_text("accesstimes", "Monday2", c.end);
    at(c.hour, c.minute);
    EXPECT_EQ(access_time_check(), c.allowed) << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    EXPECT_EQ(count_line(kRefused), c.allowed ? 0 : 1);
  }
}

TEST_F(AccessTimes, DaySwitchedOffRefusesAllDayOthersUnaffected) {
  // Only the switch is written, not the times, so the refusal at noon can come from nothing but
  // the switch.
  write_text("accesstimes", "Tuesday", "0");
  at(12, 0, 1);  // Tuesday
  EXPECT_EQ(access_time_check(), 0);
  EXPECT_EQ(count_line(kRefused), 1);
  EXPECT_EQ(category_of(kRefused), 8);
  at(12, 0, 0);  // Monday
  EXPECT_EQ(access_time_check(), 1);
  // Any non-zero value is on for the check.
  write_text("accesstimes", "Tuesday", "2");
  at(12, 0, 1);
  EXPECT_EQ(access_time_check(), 1);
}

// Noon would pass under a lenient reading: "08" taken as 08:00, or "eight" taken as 0, both lie
// before 12:00, and 18:00 lies after it. A text that does not read as a time therefore closes the
// day instead of falling back to a default.
TEST_F(AccessTimes, UnreadableTextsRefuse) {
  for (auto [start, end] : {std::pair{"eight", "18:00"}, {"08:00", "late"}, {"", "18:00"}, {"08", "18:00"}}) {
    status_list().clear();
    write_text("accesstimes", "Monday1", start);
    write_text("accesstimes", "Monday2", end);
    at(12, 0);
    EXPECT_EQ(access_time_check(), 0) << start << "-" << end;
    EXPECT_EQ(count_line(kRefused), 1);
  }
}

// The page is stricter than the check: a stored switch other than 1 shows as off, while a missing
// one counts as on. Sunday has no keys here and so comes up on, from 00:00 to 24:00.
TEST_F(AccessTimes, LoadFillsRowsAndEnablesOnlyDaysThatAreExactlyOne) {
  write_text("accesstimes", "Monday", "1");
  write_text("accesstimes", "Monday1", "07:30");
  write_text("accesstimes", "Monday2", "19:00");
  write_text("accesstimes", "Friday", "0");
  write_text("accesstimes", "Saturday", "2");
  AccessTimesPage page;
  load_access_times(page);
  EXPECT_TRUE(page.rows[1].on);
  EXPECT_EQ(page.rows[1].start, "07:30");
  EXPECT_EQ(page.rows[1].end, "19:00");
  EXPECT_TRUE(page.rows[0].on);
  EXPECT_EQ(page.rows[0].start, "00:00");
  EXPECT_EQ(page.rows[0].end, "24:00");
  EXPECT_FALSE(page.rows[5].on);
  EXPECT_FALSE(page.rows[5].fields_enabled);
  EXPECT_FALSE(page.rows[6].on);  // 2 allows dialling but the page shows it off
}

// The row's on value is changed first and the control id passed afterwards; the command then
// brings fields_enabled into line with it. Result 1 means the id was handled, 0 that it was not.
TEST_F(AccessTimes, ControlCommands) {
  AccessTimesPage page;
  page.rows[3].on = false;
  EXPECT_EQ(access_time_control_command(page, 1038), 1);  // Wednesday's check box
  EXPECT_FALSE(page.rows[3].fields_enabled);
  page.rows[3].on = true;
  EXPECT_EQ(access_time_control_command(page, 1038), 1);
  EXPECT_TRUE(page.rows[3].fields_enabled);
  page.rows[4].start = "09:00";
  page.rows[4].end = "10:00";
  EXPECT_EQ(access_time_control_command(page, 1044), 1);  // Thursday's "24 Hour"
  EXPECT_EQ(page.rows[4].start, "00:00");
  EXPECT_EQ(page.rows[4].end, "24:00");
  EXPECT_EQ(access_time_control_command(page, 1001), 0);
}

struct ValidationCase {
  const char* start;
  const char* end;
  const char* message;  // nullptr: valid
  int focus;            // Monday's start 1003, end 1004
  // True when a text is present but wrong; a blank field gets the focus without a selection.
  bool select;
};

// The start is judged before the end, and the two are compared only once both have a valid form,
// so "8:0" with "1" complains about the start alone. Hour 24 is refused as a start but accepted as
// an end, even as 24:30. Equal times fail because the start must be earlier.
TEST_F(AccessTimes, ValidationTestsInOrder) {
  const ValidationCase cases[] = {
      {"", "", "Please enter a start time for Monday", 1003, false},
      {"08:00", "", "Please enter an end time for Monday", 1004, false},
      {"8:0", "1", "Please enter a start time in the form hh:mm for Monday", 1003, true},
      {"08:00", "1:0", "Please enter an end time in the form hh:mm for Monday", 1004, true},
      {"008:000", "18:00", "Please enter a start time in the form hh:mm for Monday", 1003, true},
      {"08:00", "018:000", "Please enter an end time in the form hh:mm for Monday", 1004, true},
      {"ab:cd", "xx:yy", "Please enter a start time in the form hh:mm for Monday", 1003, true},
      {"08:00", "xx:yy", "Please enter an end time in the form hh:mm for Monday", 1004, true},
      {"24:00", "24:00", "Please enter a start time in the form hh:mm for Monday", 1003, true},
      {"08:60", "24:00", "Please enter a start time in the form hh:mm for Monday", 1003, true},
      {"08:00", "25:00", "Please enter an end time in the form hh:mm for Monday", 1004, true},
      {"18:00", "08:00", "Please enter valid times for Monday", 1003, true},
      {"08:00", "08:00", "Please enter valid times for Monday", 1003, true},
      {"08:00", "24:30", nullptr, 0, false},
      {"0:00", "9:30", nullptr, 0, false},
  };
  for (const ValidationCase& c : cases) {
    ScriptedDialogs dialogs;
    AccessTimesPage page;
    page.rows[1].start = c.start;
    page.rows[1].end = c.end;
    // The blank Tuesday makes each case end in exactly one box. When Monday is valid the box names
    // Tuesday, which proves that Monday was accepted and the checking went on.
    page.rows[2].start = "";  // Tuesday is invalid too but comes later
    EXPECT_EQ(validate_access_times(page), 0) << c.start << "-" << c.end;
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    if (c.message) {
      EXPECT_EQ(dialogs.boxes[0].text, c.message) << c.start << "-" << c.end;
      EXPECT_EQ(page.focus, c.focus);
      EXPECT_EQ(page.select_text, c.select);
    } else {
      EXPECT_EQ(dialogs.boxes[0].text, "Please enter a start time for Tuesday") << c.start << "-" << c.end;
    }
    EXPECT_EQ(dialogs.boxes[0].caption, "Warning");
  }
}

// The other six rows keep their default times, which pass, so a box could only come from Sunday's
// text.
TEST_F(AccessTimes, DaysThatAreOffAreNotValidated) {
  ScriptedDialogs dialogs;
  AccessTimesPage page;
  page.rows[0].on = false;
  page.rows[0].start = "garbage";
  EXPECT_EQ(validate_access_times(page), 1);
  EXPECT_TRUE(dialogs.boxes.empty());
}

// Saving replaces the whole section, which is why the stray key disappears. A day that is off is
// stored as its switch alone, so Monday's 08:00 is not kept. Sunday was never touched, yet its
// default end is written out.
TEST_F(AccessTimes, SaveRewritesTheSection) {
  write_text("accesstimes", "Stray", "x");
  AccessTimesPage page;
  page.rows[1].on = false;
  page.rows[1].start = "08:00";
  page.rows[3].start = "09:15";
  page.rows[3].end = "17:45";
  save_access_times(page);
  EXPECT_EQ(read_text("accesstimes", "Stray", "absent"), "absent");
  EXPECT_EQ(read_text("accesstimes", "Monday", "?"), "0");
  EXPECT_EQ(read_text("accesstimes", "Monday1", "absent"), "absent");
  EXPECT_EQ(read_text("accesstimes", "Monday2", "absent"), "absent");
  EXPECT_EQ(read_text("accesstimes", "Wednesday", "?"), "1");
  EXPECT_EQ(read_text("accesstimes", "Wednesday1", "?"), "09:15");
  EXPECT_EQ(read_text("accesstimes", "Wednesday2", "?"), "17:45");
  EXPECT_EQ(read_text("accesstimes", "Sunday2", "?"), "24:00");
}

// The ids do not follow the row order: Sunday is row 0, but its check box is 1042, above
// Wednesday's 1038. An id without a hint gives an empty text.
TEST_F(AccessTimes, Hints) {
  EXPECT_EQ(access_time_hint(1042), "Enable internet access on Sunday");
  EXPECT_EQ(access_time_hint(1003), "Enter the start time for Monday");
  EXPECT_EQ(access_time_hint(1056), "Enter the end time for Thursday");
  EXPECT_EQ(access_time_hint(1048), "Set all day access on Saturday");
  EXPECT_EQ(access_time_hint(1000), "");
}

}  // namespace

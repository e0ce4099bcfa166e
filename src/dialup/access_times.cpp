/*
 * Decides whether a dial-up may go ahead at the present local time, and backs the page on which
 * each weekday's hours are edited. access_time_check reads its settings at each call and does not
 * use the page. The page's rows are filled by load_access_times and changed by its control
 * commands. save_access_times checks nothing itself, so validate_access_times has to pass before
 * it is called.
 */
#include "dialup/access_times.h"

#include <cstdio>

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "platform/clock.h"

namespace qp {

// The order must stay Sunday to Saturday: access_time_check indexes this table with tm_wday, where
// 0 is Sunday, and the page's rows use the same index. The first text is both the day's on/off key
// and its name in messages.
const std::array<AccessDay, 7> access_days = {{
    {"Sunday", "Sunday1", "Sunday2", 1042, 1026, 1030, 1050},
    {"Monday", "Monday1", "Monday2", 1036, 1003, 1004, 1033},
    {"Tuesday", "Tuesday1", "Tuesday2", 1037, 1005, 1006, 1034},
    {"Wednesday", "Wednesday1", "Wednesday2", 1038, 1007, 1011, 1035},
    {"Thursday", "Thursday1", "Thursday2", 1039, 1012, 1056, 1044},
    {"Friday", "Friday1", "Friday2", 1040, 1017, 1018, 1045},
    {"Saturday", "Saturday1", "Saturday2", 1041, 1023, 1024, 1048},
}};

namespace {

constexpr const char* kSection = "accesstimes";
constexpr std::size_t kTimeText = 16;     // 15 characters and the terminator
// Counted without the terminator, hence the + 1 where it serves as a buffer size.
constexpr std::size_t kFieldText = 510;

int refuse() {
  status_list_line(" Dialup request refused (outside time limits)", CAT_ERROR);
  return 0;
}

// "h:mm" or "hh:mm" as minutes since midnight; false when the text does not read as two numbers.
bool read_hours_minutes(const char* text, int& hours, int& minutes) {
  // Numbers are read as decimal, so "08" is 8. Ranges are not checked here: "9:75" reads as 9 and
  // 75, and validate_access_times refuses it afterwards.
  return std::sscanf(text, "%d:%d", &hours, &minutes) == 2;
}

}  // namespace

int access_time_check() {
  std::tm now = local_time();
  int day = now.tm_wday >= 0 && now.tm_wday < 7 ? now.tm_wday : 0;
  const AccessDay& d = access_days[static_cast<std::size_t>(day)];
  // A day without a key counts as allowed; only a value that reads as 0 shuts out the whole day.
  if (read_int(kSection, d.name, 1) == 0) return refuse();

  char start[kTimeText] = {};
  char end[kTimeText] = {};
  read_text(kSection, d.start_key, "00:00", start, sizeof start);
  read_text(kSection, d.end_key, "24:00", end, sizeof end);
  // The full day has to be let through here, because the strict comparison below would refuse the
  // minute 00:00.
  if (std::string(start) == "00:00" && std::string(end) == "24:00") return 1;

  int sh = 0, sm = 0, eh = 0, em = 0;
  // A hand-edited text that is not a time gives no window to compare with: refused.
  if (!read_hours_minutes(start, sh, sm) || !read_hours_minutes(end, eh, em)) return refuse();
  long from = sh * 60L + sm;
  // An end of 24:00 gives 1440, one more than the day's last minute, 1439, so 23:59 still lies
  // inside the window.
  long to = eh * 60L + em;
  long minute = now.tm_hour * 60L + now.tm_min;
  // Both ends lie outside the window: 08:00 to 17:00 is 480 to 1020, which admits 08:01 to 16:59.
  // A start later than the end, such as 22:00 to 06:00, admits no minute at all.
  if (from < minute && minute < to) return 1;
  return refuse();
}

void load_access_times(AccessTimesPage& page) {
  for (std::size_t i = 0; i < access_days.size(); ++i) {
    const AccessDay& d = access_days[i];
    AccessTimeRow& row = page.rows[i];
    row.start = read_text(kSection, d.start_key, "00:00", kFieldText + 1);
    row.end = read_text(kSection, d.end_key, "24:00", kFieldText + 1);
    row.on = read_int(kSection, d.name, 1) == 1;
    row.fields_enabled = row.on;
  }
}

int access_time_control_command(AccessTimesPage& page, int control_id) {
  for (std::size_t i = 0; i < access_days.size(); ++i) {
    AccessTimeRow& row = page.rows[i];
    if (control_id == access_days[i].check_box) {
      // Copies the box's state and does not toggle it, so row.on must already hold the new state
      // when this is called.
      row.fields_enabled = row.on;
      return 1;
    }
    if (control_id == access_days[i].all_day_button) {
      row.start = "00:00";
      row.end = "24:00";
      return 1;
    }
  }
  return 0;
}

// Days that are off are skipped, and the first bad day ends the check with one message. The length
// tests admit "9:30" and "09:30" but neither "930" nor "009:30".
int validate_access_times(AccessTimesPage& page) {
  page.focus = 0;
  page.select_text = false;
  for (std::size_t i = 0; i < access_days.size(); ++i) {
    const AccessDay& d = access_days[i];
    const AccessTimeRow& row = page.rows[i];
    if (!row.on) continue;
    std::string start = row.start.substr(0, kFieldText);
    std::string end = row.end.substr(0, kFieldText);
    int sh = 0, sm = 0, eh = 0, em = 0;
    const char* start_form = "Please enter a start time in the form hh:mm for %s";
    const char* end_form = "Please enter an end time in the form hh:mm for %s";
    const char* message = nullptr;
    // The start field with its text selected is the usual outcome; tests that fail on the end text
    // move the focus, and an empty field has nothing to select.
    int focus = d.start_field;
    bool select = true;
    // The tests in their order; the first failing one speaks.
    if (start.empty()) message = "Please enter a start time for %s", select = false;
    else if (end.empty()) message = "Please enter an end time for %s", focus = d.end_field, select = false;
    else if (start.size() < 4) message = start_form;
    else if (end.size() < 4) message = end_form, focus = d.end_field;
    else if (start.size() > 5) message = start_form;
    else if (end.size() > 5) message = end_form, focus = d.end_field;
    else if (!read_hours_minutes(start.c_str(), sh, sm)) message = start_form;
    else if (!read_hours_minutes(end.c_str(), eh, em)) message = end_form, focus = d.end_field;
    else if (sh < 0 || sh > 23 || sm < 0 || sm > 59) message = start_form;
    else if (eh < 0 || eh > 24 || em < 0 || em > 59) message = end_form, focus = d.end_field;
    else if (sh * 60 + sm >= eh * 60 + em) message = "Please enter valid times for %s";
    if (message) {
      char text[256];
      // The message serves as the format, so each one must hold exactly one %s, for the day's
      // name.
      std::snprintf(text, sizeof text, message, d.name);
      message_box(text, "Warning", MB_OK | MB_ICONWARNING);
      page.focus = focus;
      page.select_text = select;
      return 0;
    }
  }
  return 1;
}

void save_access_times(const AccessTimesPage& page) {
  // Hours stored for a day that is now off go with the section, so that day next loads as 00:00 to
  // 24:00.
  delete_section(kSection);
  for (std::size_t i = 0; i < access_days.size(); ++i) {
    const AccessDay& d = access_days[i];
    const AccessTimeRow& row = page.rows[i];
    if (row.on) {
      write_text(kSection, d.name, "1");
      write_text(kSection, d.start_key, row.start.c_str());
      write_text(kSection, d.end_key, row.end.c_str());
    } else {
      // The "0" must be written out, since a missing key reads as 1 and would turn the day on.
      write_text(kSection, d.name, "0");
    }
  }
}

std::string access_time_hint(int control_id) {
  for (const AccessDay& d : access_days) {
    const char* format = nullptr;
    if (control_id == d.check_box) format = "Enable internet access on %s";
    else if (control_id == d.start_field) format = "Enter the start time for %s";
    else if (control_id == d.end_field) format = "Enter the end time for %s";
    else if (control_id == d.all_day_button) format = "Set all day access on %s";
    if (format) {
      char text[128];
      std::snprintf(text, sizeof text, format, d.name);
      return text;
    }
  }
  return std::string();
}

}  // namespace qp

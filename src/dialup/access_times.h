// Access times: per weekday, whether the line may be used and between which times. The check
// runs before every dial and every second of a running countdown; the page operations are
// the "Allow Internet Access On" block of the Connections page, as plain functions over a
// model of its seven rows that the page shows.
#pragma once
#include <array>
#include <string>

namespace qp {

struct AccessDay {
  const char* name;       // "Sunday" ... "Saturday", also the on/off key
  const char* start_key;  // "Sunday1"
  const char* end_key;    // "Sunday2"
  int check_box, start_field, end_field, all_day_button;  // control ids on the page
};
// In local weekday order, 0 = Sunday.
extern const std::array<AccessDay, 7> access_days;

// 1 when dialling is allowed now, else 0 after the status-list line
// " Dialup request refused (outside time limits)". Times in ps.ini that do not read as
// "%d:%d" refuse.
int access_time_check();

struct AccessTimeRow {
  bool on = true;                // the day's check box
  std::string start = "00:00";   // start field
  std::string end = "24:00";     // end field
  bool fields_enabled = true;    // start field, end field and "24 Hour" button
};

struct AccessTimesPage {
  std::array<AccessTimeRow, 7> rows;  // by weekday number, 0 = Sunday
  // Where validation put the focus (a control id, 0 none) and whether it selected the text.
  int focus = 0;
  bool select_text = false;
};

// Fills the seven rows from ps.ini.
void load_access_times(AccessTimesPage& page);
// 1 when `control_id` is one of this block's check boxes or "24 Hour" buttons (handled), else 0.
int access_time_control_command(AccessTimesPage& page, int control_id);
// 1 when every day that is on has valid times; otherwise shows the "Warning" box of the first
// failure, sets the focus and returns 0.
int validate_access_times(AccessTimesPage& page);
// Rewrites the "accesstimes" section from the rows.
void save_access_times(const AccessTimesPage& page);
// The hint for one of this block's controls, "" for any other id.
std::string access_time_hint(int control_id);

}  // namespace qp

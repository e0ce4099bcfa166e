// The per-client connection log: one folder per client address under "log files", one file per
// weekday ("sun.log" to "sat.log"), one line per logged or blocked web request:
// "<date> <hh:mm> <message>\r\n", at most LOG_LINE_MAX characters. A file is started afresh the
// first time it is written on its weekday a week later: its first characters are the date of
// the day it was begun. Recording is on while [stats] "use" is not 0; a file that cannot be
// opened turns it off.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace qp {

inline constexpr std::size_t LOG_LINE_MAX = 1023;  // line end included
inline constexpr std::size_t LOG_DATE_MAX = 127;
// Day files are kept open between records (logging/day_files.h); one removed, replaced or
// changed by something else is noticed within this time and opened afresh.
inline constexpr std::uint64_t LOG_FILE_LOOK_MS = 1000;
inline constexpr const char* LOG_FOLDER = "log files";
inline constexpr const char* DAY_FILES[7] = {"sun.log", "mon.log", "tue.log", "wed.log",
                                             "thu.log", "fri.log", "sat.log"};

// Appends a record to the client's day file (client: its dotted address text, the folder's
// name). A URL's password is masked in the message, as in the status list. The records of one
// turn of the loop are written together when it comes round.
void log_web_connection(const char* client, const char* text);
// Writes the records still waiting for the loop (a reader of the day files calls it first).
void write_connection_log();

// The date of a record: the short date form of the process's locale (strftime "%x").
std::string log_date_text(const std::tm& when);
// A client's day file for a weekday (0 Sunday), under the program folder.
std::string day_file_path(const char* client, int weekday);

}  // namespace qp

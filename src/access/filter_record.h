// The stored web filter record and the rules that read it: fields separated by "#", read by
// counting the non-empty pieces (a missing field reads as 0 or empty text); the file-type
// groups; the client address patterns; whether a filter is in force at a given time.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace qp {

inline constexpr int FILTER_FILE_TYPE = 0;
inline constexpr int FILTER_KEYWORD = 1;
inline constexpr int FILTER_CLIENT = 2;

inline constexpr int FILTER_ALWAYS = 0;
inline constexpr int FILTER_BETWEEN = 1;
inline constexpr int FILTER_OUTSIDE = 2;

struct FilterRecord {
  bool active = false;  // the first field reads 1
  int kind = 0;
  std::string value;
  int time_mode = 0;
  int start_hour = 0;
  int end_hour = 0;
  std::string days;  // seven flags "1" or "0", Sunday first, joined by "-"
};

FilterRecord parse_filter_record(std::string_view text);
// The way the settings page stores a record: each field followed by "#"; the hours and days
// only for the time modes 1 and 2.
std::string format_filter_record(const FilterRecord& record);

// Whether the record's time mode, hours and days include `now` (a local broken-down time).
bool filter_in_force(const FilterRecord& record, const std::tm& now);

// The extensions of a file-type group name, upper-cased and separated by commas (".ASP,.CGI");
// "" for a name that names no group.
const char* file_type_extensions(std::string_view group_name);

// What a client filter's value is. A pattern holds "*" or "-" and is made of parts that are
// each "*", a number or a range of two numbers; a dotted address is one; anything else is a
// host name, compared with the client's reverse-looked-up name.
enum class ClientValue { pattern, address, host_name };
ClientValue client_value_kind(std::string_view value);
// Whether an address pattern accepts the client's dotted address text. A pattern of fewer than
// four parts leaves the remaining parts free (192.168.* covers 192.168.0.0 to 192.168.255.255).
bool address_pattern_match(std::string_view pattern, std::string_view client);

}  // namespace qp

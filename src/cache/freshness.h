// The freshness side of the cache lookup: day numbers, the zone suffix and the conditional
// request built from a copy's last-write time.
#pragma once
#include <ctime>
#include <string>

namespace qp {

// (year - 1970) * 365 + the days of the months before + the day of the month; no leap days.
long day_number(const std::tm& date);
// The local distance from UTC as "+0100", "-0500", ... (rules in the cache's issue); `now`
// decides whether daylight saving time is in force.
std::string zone_suffix(std::time_t now);
// "If-Modified-Since: Wed, 03 Jan 2024 10:00:00 +0100\r\n\r\n" for a local time; "" when the
// time cannot be converted.
std::string if_modified_since_line(std::time_t modified, std::time_t now);
// The request's head with every If-Modified-Since line dropped, empty lines gone, each line
// ended by CR LF, and `line` appended; anything after the head stays as it was. false (text
// unchanged) when the result would not fit in `capacity` bytes with its zero.
bool make_conditional(char* text, std::size_t capacity, const std::string& line, int* length);
// A header line of the request's head begins with "Authorization:" or "Cookie:".
bool request_is_private(const char* text);
// The response's head says Cache-Control no-store or private.
bool response_is_private(const char* text, int length);

}  // namespace qp

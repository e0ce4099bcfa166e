// A stored web filter record read by the filter rules: no field holds the separator, a record
// written back reads the same, the time rule and the client rules answer for every hour and
// weekday and for any address.
#include <ctime>
#include <string>

#include "access/filter_record.h"
#include "fuzz_support.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FilterRecord r = parse_filter_record(text);
  if (r.value.find('#') != std::string::npos || r.days.find('#') != std::string::npos)
    fuzz::finding("a field holds the separator");
  if (r.kind > 1000000 || r.kind < -1000000 || r.start_hour > 1000000 || r.end_hour < -1000000)
    fuzz::finding("a number out of its bounds");

  // Written the way the settings page stores it, it reads back the same (a record with an
  // empty field cannot be written: the reader skips empty fields).
  bool timed = r.time_mode == FILTER_BETWEEN || r.time_mode == FILTER_OUTSIDE;
  if (!r.value.empty() && (!timed || !r.days.empty())) {
    FilterRecord again = parse_filter_record(format_filter_record(r));
    if (again.active != r.active || again.kind != r.kind || again.value != r.value || again.time_mode != r.time_mode)
      fuzz::finding("the record does not read back");
    if (timed && (again.start_hour != r.start_hour || again.end_hour != r.end_hour || again.days != r.days))
      fuzz::finding("the hours or days do not read back");
  }

  for (int day = 0; day < 7; ++day)
    for (int hour = 0; hour < 24; ++hour) {
      std::tm when{};
      when.tm_wday = day;
      when.tm_hour = hour;
      bool in_force = filter_in_force(r, when);
      if (r.time_mode == FILTER_ALWAYS && !in_force) fuzz::finding("a filter at all times not in force");
    }

  (void)file_type_extensions(r.value);
  ClientValue kind = client_value_kind(r.value);
  for (const char* client : {"127.0.0.1", "192.168.1.15", "10.255.0.7"}) {
    bool match = address_pattern_match(r.value, client);
    if (kind == ClientValue::address && match != (r.value == client)) fuzz::finding("an address matches another");
  }
  if (kind == ClientValue::pattern && r.value.find_first_of("*-") == std::string::npos)
    fuzz::finding("a pattern without * or -");
  return 0;
}

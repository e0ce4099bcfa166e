// Filter records: reading and writing the stored text, the time rule, the file-type groups
// and the address patterns.
#include "access/filter_record.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <vector>

#include "access/site_pattern.h"

namespace qp {
namespace {

constexpr long FIELD_NUMBER_MAX = 1000000;

// A field's number: an optional sign and decimal digits, read as far as they go; saturated,
// so that no stored text overflows; 0 when there is none.
int field_number(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > FIELD_NUMBER_MAX) value = FIELD_NUMBER_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

// Up to `count` parts of `text` split at `separator`, the last taking the rest.
template <std::size_t N>
std::size_t split_parts(std::string_view text, char separator, std::array<std::string_view, N>& parts) {
  std::size_t n = 0;
  while (n + 1 < N) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts[n++] = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  parts[n++] = text;
  return n;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits as a number, saturated above any octet.
long digits_value(std::string_view text) {
  long value = 0;
  for (char c : text)
    if (value < 100000) value = value * 10 + (c - '0');
  return value;
}

bool is_range(std::string_view part) {
  std::size_t dash = part.find('-');
  return dash != std::string_view::npos && all_digits(part.substr(0, dash)) && all_digits(part.substr(dash + 1));
}

bool part_accepts(std::string_view pattern, std::string_view octet) {
  if (pattern == "*") return true;
  if (is_range(pattern)) {
    if (!all_digits(octet)) return false;
    std::size_t dash = pattern.find('-');
    long a = digits_value(pattern.substr(0, dash));
    long b = digits_value(pattern.substr(dash + 1));
    long v = digits_value(octet);
    return (a <= b) ? (v >= a && v <= b) : (v >= b && v <= a);
  }
  return pattern == octet;
}

}  // namespace

FilterRecord parse_filter_record(std::string_view text) {
  FilterRecord r;
  std::string_view fields[7];
  std::size_t n = 0;
  while (!text.empty() && n < 7) {
    std::size_t hash = text.find('#');
    std::string_view piece = text.substr(0, hash);
    text.remove_prefix(hash == std::string_view::npos ? text.size() : hash + 1);
    if (!piece.empty()) fields[n++] = piece;  // empty fields are skipped
  }
  r.active = field_number(fields[0]) == 1;
  r.kind = field_number(fields[1]);
  r.value = std::string(fields[2]);
  r.time_mode = field_number(fields[3]);
  r.start_hour = field_number(fields[4]);
  r.end_hour = field_number(fields[5]);
  r.days = std::string(fields[6]);
  return r;
}

std::string format_filter_record(const FilterRecord& r) {
  std::string out = (r.active ? "1#" : "0#") + std::to_string(r.kind) + "#" + r.value + "#" +
                    std::to_string(r.time_mode) + "#";
  if (r.time_mode == FILTER_BETWEEN || r.time_mode == FILTER_OUTSIDE)
    out += std::to_string(r.start_hour) + "#" + std::to_string(r.end_hour) + "#" + r.days + "#";
  return out;
}

bool filter_in_force(const FilterRecord& r, const std::tm& now) {
  if (r.time_mode == FILTER_ALWAYS) return true;
  int hour = now.tm_hour;
  if (r.time_mode == FILTER_BETWEEN && (hour < r.start_hour || hour >= r.end_hour)) return false;
  if (r.time_mode == FILTER_OUTSIDE && hour >= r.start_hour && hour < r.end_hour) return false;
  // The flag at today's position decides; a days field too short leaves the missing days out.
  std::string_view days = r.days;
  for (int day = 0; day < now.tm_wday; ++day) {
    std::size_t dash = days.find('-');
    if (dash == std::string_view::npos) return false;
    days.remove_prefix(dash + 1);
  }
  return days.substr(0, days.find('-')) == "1";
}

const char* file_type_extensions(std::string_view group_name) {
  static constexpr std::pair<const char*, const char*> GROUPS[] = {
      {"EXECUTABLE", ".EXE"}, {"SCRIPT", ".ASP,.CGI"}, {"PICTURES", ".BMP,.GIF,.JPG"},
      {"HTML", ".HTM,.HTML"}, {"FLASH", ".SWF"},       {"ZIP", ".ZIP"},
  };
  std::string upper = upper_ascii(group_name);
  for (const auto& [word, extensions] : GROUPS)
    if (upper.find(word) != std::string::npos) return extensions;
  return "";
}

ClientValue client_value_kind(std::string_view value) {
  if (value.find_first_of("*-") != std::string_view::npos) {
    std::array<std::string_view, 4> parts;
    std::size_t n = split_parts(value, '.', parts);
    bool pattern = true;
    for (std::size_t i = 0; i < n && pattern; ++i)
      pattern = parts[i] == "*" || all_digits(parts[i]) || is_range(parts[i]);
    // A part of letters can never accept an octet: such a value names a machine (my-pc).
    if (pattern) return ClientValue::pattern;
    return ClientValue::host_name;
  }
  std::string text(value);
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1) return ClientValue::address;
  return ClientValue::host_name;
}

bool address_pattern_match(std::string_view pattern, std::string_view client) {
  std::array<std::string_view, 4> wanted, octets;
  std::size_t n = split_parts(pattern, '.', wanted);
  std::size_t m = split_parts(client, '.', octets);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= m) return false;
    if (!part_accepts(wanted[i], octets[i])) return false;
  }
  return true;
}

}  // namespace qp

// Filter records: reading the stored text, writing it back, the time rule, the file-type
// groups and the client address patterns.
#include <gtest/gtest.h>

#include <string>

#include "access/filter_record.h"

namespace qp {
namespace {

// A record is a run of fields, each closed by "#": active flag, kind, value, time mode, start
// hour, end hour, days. The days field holds flags joined by "-", starting with Sunday, and stays
// text in the record.
TEST(FilterRecord, ReadsTheStoredFormsAndSkipsEmptyFields) {
  FilterRecord a = parse_filter_record("1#0#Executable files (*.exe)#1#9#17#0-1-1-1-1-1-0#");
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.kind, FILTER_FILE_TYPE);
  EXPECT_EQ(a.value, "Executable files (*.exe)");
  EXPECT_EQ(a.time_mode, FILTER_BETWEEN);
  EXPECT_EQ(a.start_hour, 9);
  EXPECT_EQ(a.end_hour, 17);
  EXPECT_EQ(a.days, "0-1-1-1-1-1-0");
  EXPECT_EQ(format_filter_record(a), "1#0#Executable files (*.exe)#1#9#17#0-1-1-1-1-1-0#");

  FilterRecord b = parse_filter_record("0#1#games, chat#0#");
  EXPECT_FALSE(b.active);
  EXPECT_EQ(b.kind, FILTER_KEYWORD);
  EXPECT_EQ(b.value, "games, chat");
  EXPECT_EQ(b.time_mode, FILTER_ALWAYS);
  // With time mode 0 the hours and days are not written, so the short form comes back exactly as
  // it was stored.
  EXPECT_EQ(format_filter_record(b), "0#1#games, chat#0#");

  // Fields are counted over the non-empty pieces; missing ones read as 0 or empty.
  FilterRecord c = parse_filter_record("##1###2##10.0.0.*#");
  // The non-empty pieces are "1", "2" and "10.0.0.*", so they fill active, kind and value in that
  // order, however many "#" stand between them.
  EXPECT_TRUE(c.active);
  EXPECT_EQ(c.kind, FILTER_CLIENT);
  EXPECT_EQ(c.value, "10.0.0.*");
  EXPECT_EQ(c.time_mode, 0);
  EXPECT_EQ(c.days, "");
}

TEST(FilterRecord, GarbageReadsAsSomethingHarmless) {
  // 4000 nines fit no integer type, so each numeric field given this text must be bounded while it
  // is read.
  const std::string huge(4000, '9');
  const std::string cases[] = {"", "#", "########", "garbage", huge, "1#" + huge + "#" + huge + "#" + huge,
                               "1#-5#x#7#-1#99#1-1-1-1-1-1-1-1-1-1#", "\x01\xff#\x80#"};
  for (const std::string& text : cases) {
    FilterRecord r = parse_filter_record(text);
    // The bounds only require that the number stays limited; the exact limit is left open.
    EXPECT_GE(r.kind, -1000000);
    EXPECT_LE(r.kind, 1000000);
    EXPECT_LE(r.start_hour, 1000000);
    std::tm now{};
    now.tm_hour = 12;
    now.tm_wday = 3;
    (void)filter_in_force(r, now);  // must not crash on any of them
  }
  EXPECT_FALSE(parse_filter_record("garbage").active);
  // The digits are the first field here, the active flag; the kind is missing and so reads as 0.
  EXPECT_EQ(parse_filter_record(huge).kind, 0);
  // The value is text and keeps its full length, unlike the bounded numbers.
  EXPECT_EQ(parse_filter_record("1#2#" + huge + "#").value, huge);
}

// Only the fields given are set and mktime is never called, so the weekday is taken as passed (0
// is Sunday) and need not agree with the zero date.
std::tm at(int weekday, int hour, int minute = 0) {
  std::tm t{};
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(FilterRecord, InForceByHoursAndDays) {
  // Hours 9 to 17, Monday to Friday; the next record has the same hours and days with the opposite
  // hour rule.
  FilterRecord between = parse_filter_record("1#0#x#1#9#17#0-1-1-1-1-1-0#");
  FilterRecord outside = parse_filter_record("1#0#x#2#9#17#0-1-1-1-1-1-0#");
  FilterRecord always = parse_filter_record("1#0#x#0#");
  struct Case {
    std::tm when;
    bool between, outside;
  };
  // The start hour counts and the end hour does not: Monday 16:59 is still between, 17:00 is
  // already outside. On Saturday and Sunday neither record holds, because the day flag must be 1
  // in both modes.
  const Case cases[] = {
      {at(1, 9, 0), true, false},   {at(1, 16, 59), true, false}, {at(1, 17, 0), false, true},
      {at(1, 8, 59), false, true},  {at(0, 12), false, false},    {at(0, 20), false, false},
      {at(6, 3), false, false},     {at(5, 23, 59), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.when.tm_wday) + " " + std::to_string(c.when.tm_hour));
    EXPECT_EQ(filter_in_force(between, c.when), c.between);
    EXPECT_EQ(filter_in_force(outside, c.when), c.outside);
    EXPECT_TRUE(filter_in_force(always, c.when));
  }
  // Days: the flag at today's position; a short field leaves the missing days out, any other
  // text than "1" is not in force; hours outside 0 to 23 simply never (or always) hold.
  EXPECT_TRUE(filter_in_force(parse_filter_record("1#0#x#1#0#24#1-1#"), at(1, 23)));
  // "1-1" covers Sunday and Monday only; Tuesday would be the third flag.
  EXPECT_FALSE(filter_in_force(parse_filter_record("1#0#x#1#0#24#1-1#"), at(2, 23)));
  EXPECT_FALSE(filter_in_force(parse_filter_record("1#0#x#1#0#24#1-yes-1#"), at(1, 5)));
  // Hour 12 is never within 30 to 40, so mode 1 fails here and mode 2 on the next line holds.
  EXPECT_FALSE(filter_in_force(parse_filter_record("1#0#x#1#30#40#1-1-1-1-1-1-1#"), at(3, 12)));
  EXPECT_TRUE(filter_in_force(parse_filter_record("1#0#x#2#30#40#1-1-1-1-1-1-1#"), at(3, 12)));
  EXPECT_TRUE(filter_in_force(parse_filter_record("1#0#x#7#0#0#0-0-0-1#"), at(3, 12)));  // no hour rule
  EXPECT_FALSE(filter_in_force(parse_filter_record("1#0#x#1#9#17#"), at(3, 12)));      // no days at all
}

TEST(FilterRecord, FileTypeGroupsByTheFirstWordTheirNameHolds) {
  EXPECT_STREQ(file_type_extensions("Executable files (*.exe)"), ".EXE");
  EXPECT_STREQ(file_type_extensions("Script files (*.asp *.cgi)"), ".ASP,.CGI");
  EXPECT_STREQ(file_type_extensions("Pictures (*.bmp *.gif,*.jpg)"), ".BMP,.GIF,.JPG");
  // The extensions come from the group, not from the brackets: .HTML is returned although the name
  // shows only *.htm.
  EXPECT_STREQ(file_type_extensions("HTML (*.htm)"), ".HTM,.HTML");
  EXPECT_STREQ(file_type_extensions("Flash file (*.swf)"), ".SWF");
  EXPECT_STREQ(file_type_extensions("zip file (*.zip)"), ".ZIP");
  EXPECT_STREQ(file_type_extensions("script or executable"), ".EXE");  // EXECUTABLE is tried first
  // An unknown group gives an empty string, not a null pointer, which EXPECT_STREQ would tell
  // apart.
  EXPECT_STREQ(file_type_extensions("Movies"), "");
}

TEST(FilterRecord, ClientValuesAndAddressPatterns) {
  EXPECT_EQ(client_value_kind("192.168.1.10-20"), ClientValue::pattern);
  EXPECT_EQ(client_value_kind("192.168.*.*"), ClientValue::pattern);
  EXPECT_EQ(client_value_kind("*"), ClientValue::pattern);
  EXPECT_EQ(client_value_kind("10.0.0.1"), ClientValue::address);
  EXPECT_EQ(client_value_kind("kids-pc"), ClientValue::host_name);  // a hyphenated name is a name
  // Digits alone do not make an address or a pattern.
  EXPECT_EQ(client_value_kind("server1"), ClientValue::host_name);
  EXPECT_EQ(client_value_kind("-"), ClientValue::host_name);

  struct Case {
    const char* pattern;
    const char* client;
    bool match;
  };
  const Case cases[] = {
      {"192.168.1.10-20", "192.168.1.10", true}, {"192.168.1.10-20", "192.168.1.20", true},
      {"192.168.1.10-20", "192.168.1.15", true}, {"192.168.1.10-20", "192.168.1.9", false},
      {"192.168.1.10-20", "192.168.1.21", false}, {"192.168.1.20-10", "192.168.1.15", true},
      {"192.168.*.*", "192.168.200.3", true},    {"192.168.*.*", "192.169.0.1", false},
      {"192.168.*", "192.168.7.7", true},        {"*", "10.1.2.3", true},
      {"127.0.0.2-30", "127.0.0.30", true},      {"127.0.0.2-30", "127.0.0.31", false},
      {"10.0.01.1-5", "10.0.1.3", false},        // a plain part compares as text
      {"1.2.3.4.5", "1.2.3.4", false},
      {"10.0.0.99999999999-0", "10.0.0.7", true},  // big bounds saturate, never overflow
  };
  // The pattern and client are added to the message because the loop sets no trace of its own.
  for (const Case& c : cases) EXPECT_EQ(address_pattern_match(c.pattern, c.client), c.match) << c.pattern << " " << c.client;
}

}  // namespace
}  // namespace qp

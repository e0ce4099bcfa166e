// Day numbers, the zone suffix under several time zones, the conditional request and the
// tests of what is private.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cache/freshness.h"

namespace qp {
namespace {

// Checks the date arithmetic and header handling behind cache revalidation, from day numbers and
// zone suffixes to the rewritten request and the privacy tests. Results that depend on local time
// run under this guard, which sets TZ for the whole process and puts the former value back when
// its scope ends.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv. The separate flag keeps
    // an unset TZ apart from an empty one.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::tm date(int year, int month, int day) {
  // Zeroes the remaining fields, so tm_yday stays 0 and the day number has to come from year,
  // month and day.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return t;
}

TEST(DayNumber, CountsNoLeapDays) {
  EXPECT_EQ(day_number(date(1970, 1, 1)), 1);
  EXPECT_EQ(day_number(date(1971, 1, 1)), 366);
  EXPECT_EQ(day_number(date(2024, 3, 1)) - day_number(date(2024, 2, 28)), 1);
  // 29 February is 31 + 29 = 60, and 1 March is also 60 because February always counts 28 days.
  EXPECT_EQ(day_number(date(2024, 2, 29)), day_number(date(2024, 3, 1)));
  EXPECT_EQ(day_number(date(2024, 12, 31)) - day_number(date(2024, 1, 1)), 364);
}

TEST(ZoneSuffix, FollowsTheOffsetInWholeHours) {
  const std::time_t winter = 1704276000;  // 3 January 2024 10:00 UTC
  const std::time_t summer = 1720000000;  // 3 July 2024
  struct Case {
    const char* zone;
    std::time_t when;
    const char* suffix;
  } cases[] = {
      {"UTC0", winter, "+0000"},
      {"Europe/Berlin", winter, "+0100"},
      {"Europe/Berlin", summer, "+0200"},
      {"Europe/London", summer, "+0100"},
      {"America/New_York", winter, "-0500"},
      {"America/New_York", summer, "-0400"},
      {"Pacific/Auckland", winter, "+1300"},
      {"Pacific/Honolulu", winter, "-1000"},
      {"Asia/Kolkata", winter, "+0500"},      // half hours are truncated
      {"America/St_Johns", winter, "-0300"},
      {"Atlantic/Reykjavik", summer, "+0000"},
      {"GMT+0:30", winter, "-0000"},         // a standard offset under an hour west
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each pass, so the next case starts from the original zone.
    TimeZone zone(c.zone);
    EXPECT_EQ(zone_suffix(c.when), c.suffix) << c.zone;
  }
}

TEST(IfModifiedSince, IsTheLocalTimeWithItsSuffix) {
  TimeZone zone("Europe/Berlin");
  EXPECT_EQ(if_modified_since_line(1704276000, 1704276000),
            "If-Modified-Since: Wed, 03 Jan 2024 11:00:00 +0100\r\n\r\n");
}

TEST(MakeConditional, DropsEveryOldIfModifiedSinceAndKeepsTheRest) {
  // The buffer is edited in place and needs spare room. The second request after the blank line
  // must survive unchanged.
  char text[512] =
      "GET http://h/a.gif HTTP/1.1\r\nHost: h\r\nIF-MODIFIED-SINCE: old\r\nAccept: */*\r\n"
      "if-modified-since: older\r\n\r\nGET http://h/b.gif HTTP/1.1\r\n\r\n";
  int length = 0;
  ASSERT_TRUE(make_conditional(text, sizeof text, "If-Modified-Since: new\r\n\r\n", &length));
  EXPECT_STREQ(text,
               "GET http://h/a.gif HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nIf-Modified-Since: new\r\n\r\n"
               "GET http://h/b.gif HTTP/1.1\r\n\r\n");
  EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
}

TEST(MakeConditional, BareLineEndsAndATextThatWouldNotFit) {
  // Changing bare line ends to CRLF and adding the header grows this text from 29 to 38
  // characters.
  char text[64] = "GET /a.gif HTTP/1.0\nHost: h\n\n";
  int length = 0;
  ASSERT_TRUE(make_conditional(text, sizeof text, "X: y\r\n\r\n", &length));
  EXPECT_STREQ(text, "GET /a.gif HTTP/1.0\r\nHost: h\r\nX: y\r\n\r\n");
  // The result would need 64 characters plus the terminator, more than 40, so the call must fail
  // and leave the text as it was.
  char small[40] = "GET /a.gif HTTP/1.0\r\nHost: h\r\n\r\n";
  EXPECT_FALSE(make_conditional(small, sizeof small, "If-Modified-Since: a long line\r\n\r\n", &length));
  EXPECT_STREQ(small, "GET /a.gif HTTP/1.0\r\nHost: h\r\n\r\n");
}

TEST(Private, RequestsWithCredentialsOrCookiesAndResponsesThatSaySo) {
  EXPECT_TRUE(request_is_private("GET http://h/a.gif HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n"));
  EXPECT_TRUE(request_is_private("GET http://h/a.gif HTTP/1.1\r\nhost: h\r\ncookie: a=b\r\n\r\n"));
  EXPECT_FALSE(request_is_private("GET http://h/a.gif HTTP/1.1\r\nHost: h\r\nX-Cookie: 1\r\n\r\n"));
  // The blank line ends the headers, so a Cookie line after it does not make the request private.
  EXPECT_FALSE(request_is_private("GET http://h/a.gif HTTP/1.1\r\nHost: h\r\n\r\nCookie: in a body\r\n"));
  const char* kinds[][2] = {{"Cache-Control: no-store", "1"}, {"cache-control: max-age=0, private", "1"},
                            {"Cache-Control: public, max-age=60", "0"}, {"X-Note: private", "0"}};
  for (auto& k : kinds) {
    std::string r = std::string("HTTP/1.1 200 OK\r\n") + k[0] + "\r\nContent-Length: 1\r\n\r\nx";
    EXPECT_EQ(response_is_private(r.data(), static_cast<int>(r.size())), k[1][0] == '1') << k[0];
  }
}

}  // namespace
}  // namespace qp

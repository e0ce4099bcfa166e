#include "core/event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/status_list.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qp::testing::read_file;
using qp::testing::TempFolder;
using qp::testing::write_file;

namespace {

constexpr char START[] = "\r\n[=================STARTS===================]\r\n";
constexpr char END[] = "\r\n[=================ENDS=====================]\r\n";

unsigned mode_of(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

// A program folder of its own with the "event log" folder start-up makes, a fixed clock and
// an attached status list.
class EventLog : public ::testing::Test {
 protected:
  TempFolder folder;
  fs::path saved_cwd = fs::current_path();
  std::string home;
  std::string events;

  void SetUp() override {
    fs::current_path(folder.path());
    qp::forget_settings_path();
    home = qp::program_folder();
    fs::create_directory(home + "/event log");
    qp::set_trace_folder(home);
    events = home + "/event log/events.txt";
    // Mid-month at noon UTC: a one-digit day in every time zone.
    qp::test_clock::set_wall(1796644800);  // 2026-12-07 12:00:00 UTC
    started = qp::wall_time();
    qp::status_list().clear();
    qp::status_list().attach();
  }
  void TearDown() override {
    qp::status_list().detach();
    qp::status_list().clear();
    qp::set_trace_folder("");
    qp::test_clock::reset();
    fs::current_path(saved_cwd);
    qp::forget_settings_path();
  }
  void tracing(bool on) { ASSERT_TRUE(qp::write_text("options", "log", on ? "1" : "0")); }
  // The 24-character time as the C library writes it ("Mon Dec  7 12:00:00 2026").
  static std::string time_text(std::time_t when) {
    char text[64];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", std::localtime(&when));
    return text;
  }
  // events.txt with each time the wall clock showed since the test began replaced by TIME
  // (the clock keeps running from the moment set_wall gave); a wrong time stays and fails.
  std::string traced() {
    std::string text = read_file(events);
    std::vector<std::string> allowed;
    for (std::time_t s = started; s <= qp::wall_time(); ++s) allowed.push_back(time_text(s));
    for (const auto& a : allowed)
      for (std::size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + 24))
        text.replace(at, 24, TIME);
    return text;
  }
  static inline const std::string TIME = std::string(24, '@');
  std::time_t started = 0;
};

// ---------------------------------------------------------------- status list

TEST_F(EventLog, TheFiveHundredAndSecondLineRemovesTheOldest) {
  auto dropped = qp::status_list().dropped();
  for (int i = 0; i < 502; ++i) qp::status_list_line(("line " + std::to_string(i)).c_str(), i % 13);
  const qp::StatusList& list = qp::status_list();
  ASSERT_EQ(list.size(), 501u);
  EXPECT_EQ(list.line(0).text, " line 1");
  EXPECT_EQ(list.line(0).category, 1);
  EXPECT_EQ(list.line(500).text, " line 501");
  EXPECT_EQ(list.line(500).category, 501 % 13);
  EXPECT_EQ(list.dropped(), dropped + 1);
  qp::status_list_line("one more", qp::CAT_DNS);
  EXPECT_EQ(list.size(), 501u);
  EXPECT_EQ(list.line(0).text, " line 2");
}

TEST_F(EventLog, ATwoLineTextShowsItsFirstLineAndIsCutInPlace) {
  struct Case {
    const char* text;
    const char* shown;
    const char* left;
  } cases[] = {
      {"first\r\nsecond", " first", "first"},
      {"first\nsecond\rthird", " first", "first"},
      {"a\rb\nc", " a", "a"},
      {" spaced\nnext", " spaced", " spaced"},
      {"\nafter", " ", ""},
      {"single", " single", "single"},
  };
  for (const auto& c : cases) {
    char text[64];
    std::snprintf(text, sizeof text, "%s", c.text);
    qp::status_list_line(text, qp::CAT_HTTP);
    const qp::StatusList& list = qp::status_list();
    ASSERT_GT(list.size(), 0u);
    EXPECT_EQ(list.line(list.size() - 1).text, c.shown) << c.text;
    EXPECT_STREQ(text, c.left) << c.text;
  }
}

TEST_F(EventLog, LeadingSpaceKeepsTheTextAndOtherTextsAreBoundedAt1024) {
  qp::status_list_line(" Already spaced", qp::CAT_GENERAL);
  EXPECT_EQ(qp::status_list().line(0).text, " Already spaced");

  std::string long_text(3000, 'x');
  qp::status_list_line(long_text.c_str(), qp::CAT_ERROR);
  EXPECT_EQ(qp::status_list().line(1).text, " " + std::string(1023, 'x'));
  EXPECT_EQ(qp::status_list().line(1).category, qp::CAT_ERROR);

  qp::status_list_linef(qp::CAT_HTTP, " Retry %d for %s", 2, "host.example");
  EXPECT_EQ(qp::status_list().line(2).text, " Retry 2 for host.example");
  qp::status_list_linef(qp::CAT_HTTP, "%s", long_text.c_str());
  EXPECT_EQ(qp::status_list().line(3).text.size(), 1024u);
}

TEST_F(EventLog, UrlPasswordsAreMaskedInTheList) {
  qp::status_list_line("GET ftp://bob:hunter2@files.test/ HTTP/1.0", qp::CAT_HTTP);
  qp::status_list_line(" Connecting to files.test", qp::CAT_GENERAL);
  EXPECT_EQ(qp::status_list().line(0).text, " GET ftp://bob:****@files.test/ HTTP/1.0");
  EXPECT_EQ(qp::status_list().line(1).text, " Connecting to files.test");
}

TEST_F(EventLog, LinesAreDroppedWithoutAListAndEmptyTextsAreIgnored) {
  qp::status_list_line("", qp::CAT_GENERAL);
  qp::status_list_line(static_cast<const char*>(nullptr), qp::CAT_GENERAL);
  EXPECT_EQ(qp::status_list().size(), 0u);

  qp::status_list().detach();
  char text[] = "early\nerror";
  qp::status_list_line(text, qp::CAT_ERROR);
  qp::status_list_linef(qp::CAT_ERROR, "early %d", 1);
  EXPECT_EQ(qp::status_list().size(), 0u);
  EXPECT_STREQ(text, "early\nerror");  // stopped before anything was done
}

TEST_F(EventLog, WithoutADisplayLinesAlsoGoToStandardOutput) {
  if (qp::has_display()) GTEST_SKIP() << "a display is set in this environment";
  ::testing::internal::CaptureStdout();
  qp::status_list_line("Service started\nignored", qp::CAT_HTTP);
  qp::status_list_line(" second", qp::CAT_HTTP);
  // A client's escape sequence (one that would clear a terminal) and bell show as '?'.
  qp::status_list_line(" GET http://a\x1b[2Jb/\x07 HTTP/1.0", qp::CAT_HTTP);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " Service started\n second\n GET http://a?[2Jb/? HTTP/1.0\n");
}

TEST_F(EventLog, ObserverHearsOfEveryChange) {
  int calls = 0;
  qp::status_list().set_observer([](void* context) { ++*static_cast<int*>(context); }, &calls);
  auto revision = qp::status_list().revision();
  qp::status_list_line("a", 0);
  qp::status_list_line("b", 0);
  qp::status_list().set_observer(nullptr, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(qp::status_list().revision(), revision + 2);
}

// ---------------------------------------------------------------- trace file

TEST_F(EventLog, NothingIsTracedWhileLogIsZeroAndTheOptionIsReadAtEveryLine) {
  qp::trace_line("no settings file at all");
  EXPECT_FALSE(fs::exists(events));
  tracing(false);
  qp::trace_line("log is 0", "data", 4);
  qp::trace_linef("log is %d", 0);
  EXPECT_FALSE(fs::exists(events));

  tracing(true);
  qp::trace_line("one");
  tracing(false);
  qp::trace_line("two");
  tracing(true);
  qp::trace_line("three");
  EXPECT_EQ(traced(), TIME + ": one\r\n" + TIME + ": three\r\n");
}

TEST_F(EventLog, TraceLineFormatAndModes) {
  tracing(true);
  qp::trace_line("Bound to port 8080");
  EXPECT_EQ(traced(), TIME + ": Bound to port 8080\r\n");
  std::string t = read_file(events).substr(0, 24);
  // The shape, whatever the local zone: "Mon Dec  7 12:00:00 2026".
  EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(t.substr(0, 3)), std::string::npos) << t;
  EXPECT_EQ(t.substr(3, 6), " Dec  ") << t;
  EXPECT_TRUE(t[9] >= '6' && t[9] <= '8') << t;
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t[16], ':');
  EXPECT_EQ(t.substr(19), " 2026");
  EXPECT_EQ(mode_of(events), 0600u);
  qp::trace_linef("%s %d", "formatted", 7);
  EXPECT_EQ(traced(), TIME + ": Bound to port 8080\r\n" + TIME + ": formatted 7\r\n");
}

TEST_F(EventLog, TraceLinesAreCutTo1024Characters) {
  tracing(true);
  std::string long_text(5000, 'y');
  qp::trace_line(long_text.c_str());
  std::string text = traced();
  ASSERT_EQ(text.size(), 1024u);
  EXPECT_EQ(text, TIME + ": " + std::string(1024 - 28, 'y') + "\r\n");

  fs::remove(events);
  qp::trace_linef("%s", long_text.c_str());
  EXPECT_EQ(read_file(events).size(), 1024u);
  EXPECT_EQ(read_file(events).substr(1022), "\r\n");
}

TEST_F(EventLog, DataBlockFollowsTheLineOnlyWithAPositiveLength) {
  tracing(true);
  const std::string& t = TIME;
  const char data[] = "GET / HTTP/1.0\r\n\0\xff binary";
  qp::trace_line("request", data, sizeof data - 1);
  std::string expected = t + ": request\r\n" + START + std::string(data, sizeof data - 1) + END;
  EXPECT_EQ(traced(), expected);

  qp::trace_line("no block", data, 0);
  qp::trace_line("no block either", data, -5);
  qp::trace_line("nor here", nullptr, 10);
  expected += t + ": no block\r\n" + t + ": no block either\r\n" + t + ": nor here\r\n";
  EXPECT_EQ(traced(), expected);
}

TEST_F(EventLog, ALargeTraceFileIsCutBackToItsNewest33792Bytes) {
  tracing(true);
  std::string big(6291457, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  write_file(events, big);
  qp::trace_line("after the cut");
  std::string text = traced();
  std::string line = TIME + ": after the cut\r\n";
  ASSERT_EQ(text.size(), 33792u + line.size());
  EXPECT_EQ(text.substr(0, 33792), big.substr(big.size() - 33792));
  EXPECT_EQ(text.substr(33792), line);
  EXPECT_FALSE(fs::exists(home + "/ps.tmp"));
  EXPECT_EQ(mode_of(events), 0600u);

  // At exactly the limit nothing is cut.
  std::string limit(6291456, 'q');
  write_file(events, limit);
  qp::trace_line("kept");
  EXPECT_EQ(fs::file_size(events), 6291456u + line.size() - std::strlen("after the cut") + 4);
}

TEST_F(EventLog, AScratchFileThatCannotBeMadeStopsTheLine) {
  tracing(true);
  write_file(events, std::string(6291457, 'z'));
  fs::create_directory(home + "/ps.tmp");  // a folder where ps.tmp would go
  fs::create_directory(home + "/ps.tmp/keep");
  qp::trace_line("lost");
  EXPECT_EQ(fs::file_size(events), 6291457u);  // untouched, the line is lost
}

TEST_F(EventLog, TraceFileSitsInTheEventLogFolderWithTheRootRule) {
  EXPECT_EQ(qp::trace_file_path(), home + "/event log/events.txt");
  qp::set_trace_folder("/");
  EXPECT_EQ(qp::trace_file_path(), "/event log/events.txt");
  qp::set_trace_folder("");
  EXPECT_EQ(qp::trace_file_path(), "");
  qp::trace_line("nowhere to go");  // no folder: nothing happens
}

TEST_F(EventLog, SecretsAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"PASS hunter2", "PASS ****"},
      {"pass hunter2\r\n", "pass ****\r\n"},
      {"USER bob\r\nPASS s3cret word\r\nQUIT\r\n", "USER bob\r\nPASS ****\r\nQUIT\r\n"},
      {"USER bob\n  PaSs\tx\nQUIT", "USER bob\n  PaSs\t****\nQUIT"},
      {"Sent: PASS s3cret", "Sent: PASS ****"},
      {"Authorization: Basic dXNlcjpwYXNz\r\nHost: a.example\r\n",
       "Authorization: ****\r\nHost: a.example\r\n"},
      {"GET http://a/ HTTP/1.0\r\nproxy-authorization:Basic Zm9vOmJhcg==\r\n\r\n",
       "GET http://a/ HTTP/1.0\r\nproxy-authorization:****\r\n\r\n"},
      {"Header PROXY-AUTHORIZATION : Bearer tok en", "Header PROXY-AUTHORIZATION : ****"},
      {"Request: authorization: Digest x=1\r\nnext", "Request: authorization: ****\r\nnext"},
      // A folded Authorization header: its continuation lines are its value too.
      {"Authorization: Basic\r\n dXNlcjpwYXNz\r\n\tmore\r\nHost: a\r\n",
       "Authorization: ****\r\n ****\r\n\t****\r\nHost: a\r\n"},
      {"Proxy-Authorization:\n  Zm9vOmJhcg==\nX: y", "Proxy-Authorization:\n  ****\nX: y"},
      // Cookies, sent and set.
      {"GET / HTTP/1.1\r\nCookie: session=abc123; theme=dark\r\n\r\n", "GET / HTTP/1.1\r\nCookie: ****\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nset-cookie: id=42; HttpOnly\r\nSet-Cookie:x=1\r\n",
       "HTTP/1.1 200 OK\r\nset-cookie: ****\r\nSet-Cookie:****\r\n"},
      {"Cookie: a=b\r\n folded=c\r\n", "Cookie: ****\r\n ****\r\n"},
      // SASL initial responses and news passwords.
      {"EHLO a\r\nAUTH PLAIN AGJvYgBodW50ZXIy\r\n", "EHLO a\r\nAUTH PLAIN ****\r\n"},
      {"auth login dXNlcg==", "auth login ****"},
      {"authinfo pass s3cret\r\n", "authinfo pass ****\r\n"},
      {"AUTHINFO SASL PLAIN AGJvYgBw\r\n", "AUTHINFO SASL PLAIN ****\r\n"},
      // IMAP's LOGIN (a mapping to port 143): the password behind the user name.
      {"a1 LOGIN bob hunter2\r\n", "a1 LOGIN bob ****\r\n"},
      {"A003 login \"bob\" \"pass word\"\r\nA004 SELECT INBOX\r\n", "A003 login \"bob\" ****\r\nA004 SELECT INBOX\r\n"},
      // Passwords in URLs, however many.
      {"GET ftp://bob:hunter2@files.test/pub/ HTTP/1.0", "GET ftp://bob:****@files.test/pub/ HTTP/1.0"},
      {"http://a:b@c and https://d:e@f/", "http://a:****@c and https://d:****@f/"},
      // Left alone: no secret in them.
      {"passive mode on", "passive mode on"},
      {"BYPASS the cache", "BYPASS the cache"},
      {"PASSWORD prompt", "PASSWORD prompt"},
      {"PASS\r\nPASS \r\n", "PASS\r\nPASS \r\n"},
      {"Authorization required", "Authorization required"},
      {"XAuthorization: v", "XAuthorization: v"},
      {"the user's pass is lower case mid-line", "the user's pass is lower case mid-line"},
      {"GET /index.html HTTP/1.0\r\nHost: a\r\n", "GET /index.html HTTP/1.0\r\nHost: a\r\n"},
      {"AUTH LOGIN\r\n", "AUTH LOGIN\r\n"},
      {"AUTHOR: someone else", "AUTHOR: someone else"},
      {"Cookies are kept: no", "Cookies are kept: no"},
      {"X-Cookie-Policy: strict", "X-Cookie-Policy: strict"},
      {"Authorization: Basic x\r\nHost: a\r\n b\r\n", "Authorization: ****\r\nHost: a\r\n b\r\n"},
      {"AUTHINFO USER bob\r\n", "AUTHINFO USER bob\r\n"},
      {"a1 LOGIN bob\r\n* OK LOGIN completed\r\na2 OK LOGIN done\r\n", "a1 LOGIN bob\r\n* OK LOGIN completed\r\na2 OK LOGIN done\r\n"},
      {"http://bob@host/ and http://host:8080/a@b", "http://bob@host/ and http://host:8080/a@b"},
      {"mailto:x@y http://h:@x/", "mailto:x@y http://h:@x/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qp::mask_secrets(c.in), c.out) << c.in;
  std::string with_nul("a\0PASS x\nb", 10);
  EXPECT_EQ(qp::mask_secrets(with_nul), std::string("a\0PASS ****\nb", 13));
}

TEST_F(EventLog, SecretsNeverReachTheTraceFile) {
  tracing(true);
  const std::string& t = TIME;
  qp::trace_line("Sending PASS topsecret");
  const char block[] = "GET http://x/ HTTP/1.0\r\nAuthorization: Basic c2VjcmV0\r\nAccept: */*\r\n\r\n";
  qp::trace_line("Request", block, sizeof block - 1);
  qp::trace_linef("reply to %s", "PASS another");
  std::string text = traced();
  EXPECT_EQ(text.find("topsecret"), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(text.find("another"), std::string::npos);
  EXPECT_EQ(text, t + ": Sending PASS ****\r\n" + t + ": Request\r\n" + START +
                      "GET http://x/ HTTP/1.0\r\nAuthorization: ****\r\nAccept: */*\r\n\r\n" + END +
                      t + ": reply to PASS ****\r\n");
}

}  // namespace

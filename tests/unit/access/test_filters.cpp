// Web filters through the running proxy: file types, keywords and client machines, hours and
// weekdays on a frozen clock, and the host-name filters' lookup that only the waiting session
// waits for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/client_names.h"
#include "access/refusal.h"
#include "access_fixture.h"
#include "http/status_codes.h"

namespace qp::testing {
namespace {

const char* const HOSTS = "127.0.0.1 localhost origin.test a.exe.test\n127.0.0.7 kids-pc\n127.0.0.9 other-pc\n";

class Filters : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    write_file(hosts_, HOSTS);
    forget_client_names();
  }
  void TearDown() override {
    forget_client_names();
    AccessFixture::TearDown();
  }
  void filters(const std::vector<std::string>& records, const std::string& more = "") {
    std::string text = more + "[web-filters]\n";
    for (std::size_t i = 0; i < records.size(); ++i) text += "filter" + std::to_string(i) + "=" + records[i] + "\n";
    settings(text);
  }
  bool refused(const std::string& target, const char* from = "127.0.0.1") {
    std::string got = get(target, from);
    if (got.find("passed") != std::string::npos) return false;
    std::string page = server_message_page();
    EXPECT_EQ(got, page_header(HttpStatus::forbidden, page.size()) + page) << target;
    return true;
  }
  // Freezes the clock at a local time of the week of Monday 14 December 2026.
  void at(int weekday, int hour, int minute = 0) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 13 + weekday;  // the 13th is a Sunday
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    test_clock::freeze(true);
    test_clock::set_wall(std::mktime(&t));
    ASSERT_EQ(local_time().tm_wday, weekday);
  }
};

TEST_F(Filters, FileTypesByTheFirstOccurrenceOfTheirExtension) {
  filters({"1#0#Executable files (*.exe)#0#"});
  EXPECT_TRUE(refused(url("/setup.exe")));
  EXPECT_TRUE(refused(url("/setup.EXE?x=1")));
  EXPECT_FALSE(refused(url("/setup.exe.txt")));
  EXPECT_FALSE(refused("http://a.exe.test:" + port() + "/setup.exe"));  // the first ".EXE" is followed by "."
  EXPECT_TRUE(status_has(" Filter violation from 127.0.0.1"));
  filters({"1#0#HTML (*.htm)#0#"});
  EXPECT_TRUE(refused(url("/index.html")));
  EXPECT_TRUE(refused(url("/index.htm")));
  EXPECT_FALSE(refused(url("/index.php")));
}

TEST_F(Filters, KeywordsAnywhereAndEveryMethod) {
  filters({"1#1#games, bad#0#"});
  EXPECT_TRUE(refused(url("/noBADge.htm")));
  EXPECT_TRUE(refused(url("/?q=Games")));
  EXPECT_FALSE(refused(url("/work")));
  std::string page = server_message_page();
  std::string expected = page_header(HttpStatus::forbidden, page.size()) + page;
  EXPECT_EQ(exchange("POST " + url("/bad") + " HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi"), expected);
  EXPECT_EQ(exchange("HEAD " + url("/bad") + " HTTP/1.0\r\n\r\n"), expected);
  EXPECT_EQ(exchange("CONNECT games.test:443 HTTP/1.1\r\n\r\n"), page_header(HttpStatus::forbidden, 0));
  EXPECT_FALSE(refused(url("/fine")));
}

TEST_F(Filters, ClientMachinesByPatternAndAddress) {
  filters({"1#2#127.0.0.2-30#0#", "1#2#127.0.0.40#0#"});
  for (const char* from : {"127.0.0.2", "127.0.0.17", "127.0.0.30", "127.0.0.40"}) EXPECT_TRUE(refused(url(), from)) << from;
  for (const char* from : {"127.0.0.1", "127.0.0.31", "127.0.0.41"}) EXPECT_FALSE(refused(url(), from)) << from;
  EXPECT_TRUE(status_has(" Filter violation from 127.0.0.17"));
  // A filter saved meanwhile applies to the next request.
  filters({"0#2#127.0.0.2-30#0#", "1#2#127.0.*.*#0#"});
  EXPECT_TRUE(refused(url(), "127.0.0.1"));
  filters({"0#2#*#0#"});
  EXPECT_FALSE(refused(url(), "127.0.0.2"));  // inactive: never applied
}

TEST_F(Filters, HoursAndWeekdaysOnAFrozenClock) {
  filters({"1#1#chat#1#9#17#0-1-1-1-1-1-0#", "1#1#games#2#9#17#0-1-1-1-1-1-0#"});
  struct Case {
    int weekday, hour, minute;
    bool chat, games;
  };
  const Case cases[] = {
      {1, 9, 0, true, false}, {1, 16, 59, true, false}, {1, 17, 0, false, true},
      {1, 8, 59, false, true}, {0, 12, 0, false, false}, {6, 20, 0, false, false},
  };
  for (const Case& c : cases) {
    at(c.weekday, c.hour, c.minute);
    SCOPED_TRACE(std::to_string(c.weekday) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    EXPECT_EQ(refused(url("/chat")), c.chat);
    EXPECT_EQ(refused(url("/games")), c.games);
  }
}

TEST_F(Filters, FiltersRunInEveryModeAfterTheSiteChecks) {
  replace_disallowed_lists({"origin.test*"}, {});
  filters({"1#1#page#0#"}, "[web-access]\nblocking=2\nsiteblock=1\n");
  EXPECT_NE(get(url("/page")).find("Access Violation"), std::string::npos);  // the site block comes first
  for (const char* mode : {"0", "1"}) {
    filters({"1#1#page#0#"}, std::string("[web-access]\nblocking=") + mode + "\n[allowed-sites]\nsite0=*\n");
    EXPECT_TRUE(refused(url("/page"))) << mode;
  }
}

TEST_F(Filters, GarbageRecordsAreReadSafelyAndTheRequestAnswered) {
  std::vector<std::string> records = {
      "", "#", "garbage", "1#9#x#0#", "1#0#" + std::string(4000, 'e') + "#0#", "1#1#*#0#", "1#1#-#0#",
      "1#2#-#0#", "1#0#Zip file#1#-5#99#1-1-1-1-1-1-1-1-1-1-1-1#", "1#1#never#1#30#40#" + std::string(3000, '1') + "#",
  };
  filters(records);  // the first empty key ends the list: nothing applies
  EXPECT_FALSE(refused(url("/a*b-c")));
  records.erase(records.begin());
  filters(records);
  EXPECT_TRUE(refused(url("/a*b")));   // the keyword "*" is plain text
  EXPECT_TRUE(refused(url("/x-y")));
  EXPECT_FALSE(refused(url("/never")));
  std::vector<std::string> many(32010, "1#1#zzz-none#0#");
  many[31999] = "1#1#last#0#";
  many[32005] = "1#1#beyond#0#";
  filters(many);
  EXPECT_TRUE(refused(url("/last")));
  EXPECT_FALSE(refused(url("/beyond")));  // past the 32,000 keys read
}

TEST_F(Filters, HostNameFiltersThroughTheHostsFile) {
  filters({"1#2#kids-pc#0#"});
  EXPECT_TRUE(refused(url(), "127.0.0.7"));
  EXPECT_FALSE(refused(url(), "127.0.0.9"));
  EXPECT_FALSE(refused(url(), "127.0.0.8"));  // no name: no host-name filter matches
  // The names are remembered for a while, then asked again.
  at(1, 12);
  write_file(hosts_, "127.0.0.1 localhost origin.test\n127.0.0.7 grown-pc\n");
  EXPECT_TRUE(refused(url(), "127.0.0.7"));
  test_clock::advance(CLIENT_NAME_KEPT_MS + 1000);
  EXPECT_FALSE(refused(url(), "127.0.0.7"));
}

// Requests that follow on a connection whose first reply is still open (the origin keeps it):
// each is checked, and one refused gets its page after the first reply and the connection ends.
class FollowUps : public Filters {
 protected:
  // The first request on a browser connection, its reply read; the origin keeps its
  // connection open for the next.
  Socket first_request(const char* from, Socket* server) {
    Socket b = browser_from(from);
    EXPECT_TRUE(send_all(b, "GET " + url("/one") + " HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    *server = accept_local(origin_);
    std::string head;
    EXPECT_TRUE(read_until(*server, head, "\r\n\r\n"));
    EXPECT_TRUE(send_all(*server, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"));
    std::string got;
    EXPECT_TRUE(read_until(b, got, "one"));
    return b;
  }
};

TEST_F(FollowUps, ARefusedFollowUpGetsItsPageAndTheConnectionEnds) {
  filters({"1#1#forbidden#0#"});
  Socket server;
  Socket b = first_request("127.0.0.1", &server);
  ASSERT_TRUE(send_all(b, "GET " + url("/forbidden") + " HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(read_to_close(b, got));
  std::string page = server_message_page();
  EXPECT_EQ(got, page_header(HttpStatus::forbidden, page.size()) + page);
  close_socket(b);
  close_socket(server);
  EXPECT_TRUE(sessions_back_to_zero());
  EXPECT_FALSE(refused(url("/allowed")));  // and the next connection is served
}

TEST_F(FollowUps, AFollowUpThatNeedsTheClientsNameIsDispatchedAnewAndWaitsThere) {
  filters({"1#2#kids-pc#0#"});
  write_file(hosts_, "127.0.0.1 localhost origin.test\n127.0.0.7 grown-pc\n");
  Socket server;
  Socket b = first_request("127.0.0.7", &server);  // waited for the name: no match
  // The machine's name changes, and what was remembered of it is gone.
  write_file(hosts_, HOSTS);
  forget_client_names();
  ASSERT_TRUE(send_all(b, "GET " + url("/two") + " HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(read_to_close(b, got));
  EXPECT_NE(got.find("403 Forbidden"), std::string::npos) << got;
  EXPECT_EQ(status_count(" GET " + url("/two") + " HTTP/1.1"), 1);  // posted once, after the wait
  close_socket(b);
  close_socket(server);
  EXPECT_TRUE(sessions_back_to_zero());
}

// A hosts file that answers only when the test writes it: the reverse lookup of a name waits
// in the resolver's thread meanwhile.
class SlowNames : public Filters {
 protected:
  void SetUp() override {
    Filters::SetUp();
    fifo_ = folder_.file("hosts.fifo");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    release();  // no resolver thread may stay behind on the pipe
    setenv("QUELLPORT_HOSTS_FILE", hosts_.c_str(), 1);
    Filters::TearDown();
  }
  // Lets a lookup waiting on the pipe read it (and its end).
  void release(const std::string& text = "") {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;  // nobody reads it
    if (!text.empty()) EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void slow_names() { setenv("QUELLPORT_HOSTS_FILE", fifo_.c_str(), 1); }
  std::string fifo_;
};

TEST_F(SlowNames, OnlyTheSessionThatNeedsTheNameWaits) {
  filters({"1#2#kids-pc#0#"});
  const std::string direct = "http://127.0.0.1:" + port() + "/";  // needs no name lookup itself
  EXPECT_FALSE(refused(direct, "127.0.0.9"));                     // its name is remembered now
  slow_names();
  Socket waiting = browser_from("127.0.0.7");
  ASSERT_TRUE(send_all(waiting, "GET " + direct + " HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(pump_until([] { return first_session() && first_session()->lookup_handle != 0; }));
  // Meanwhile another client is served at once.
  EXPECT_FALSE(refused(direct, "127.0.0.9"));
  // The name arrives: the waiting request is checked with it.
  ASSERT_TRUE(pump_until([&] {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;  // the lookup has not opened the pipe yet
    std::string text = HOSTS;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return true;
  }));
  EXPECT_NE(finish(waiting).find("403 Forbidden"), std::string::npos);
  EXPECT_EQ(status_count(" GET " + direct + " HTTP/1.0"), 3);  // the waiting request was posted once
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(SlowNames, ALookupWithoutAnswerEndsTheWaitAndTheBrowserThatLeftIsForgotten) {
  filters({"1#2#kids-pc#0#"});
  const std::string direct = "http://127.0.0.1:" + port() + "/";
  at(2, 10);
  slow_names();
  Socket gone = browser_from("127.0.0.7");
  ASSERT_TRUE(send_all(gone, "GET " + direct + " HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(pump_until([] { return first_session() && first_session()->lookup_handle != 0; }));
  close_socket(gone);
  Socket waiting = browser_from("127.0.0.8");
  ASSERT_TRUE(send_all(waiting, "GET " + direct + " HTTP/1.0\r\n\r\n"));
  pump_for(20);
  test_clock::advance(CLIENT_NAME_WAIT_MS + 500);
  // No name: the name filter does not match.
  EXPECT_NE(finish(waiting).find("passed"), std::string::npos);
  EXPECT_TRUE(sessions_back_to_zero());
}

}  // namespace
}  // namespace qp::testing

// The cache on the proxy's road: a browser and an origin on 127.0.0.1, the lookup and the chunk
// hook between them. Misses are stored and hits never reach the origin; revalidation with 304
// and 200; the freshness days; private requests; kept-alive connections; a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "cache_fixture.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace qp::testing {
namespace {

// One origin connection: reads requests and answers each with the next scripted response.
struct Origin {
  Socket listener = INVALID_SOCKET;
  int port = 0;
  int accepted = 0;
  Origin() { listener = listen_local(&port); }
  ~Origin() { close_socket(listener); }
  Socket accept() {
    Socket s = accept_local(listener);
    if (s != INVALID_SOCKET) ++accepted;
    return s;
  }
  // Reads one request head.
  static std::string request(Socket s) {
    std::string r;
    char c;
    pump_until([&] {
      while (recv_socket(s, &c, 1) == 1) {
        r += c;
        if (r.size() >= 4 && r.compare(r.size() - 4, 4, "\r\n\r\n") == 0) return true;
      }
      return false;
    });
    return r;
  }
  // Nothing waits at the listener for a while: the proxy did not come.
  bool no_connection() {
    pump_for(50);
    Socket s = accept_socket(listener, nullptr);
    if (s == INVALID_SOCKET) return true;
    close_socket(s);
    return false;
  }
};

class LookupTest : public CacheFixture {
 protected:
  void TearDown() override {
    test_clock::reset();
    CacheFixture::TearDown();
  }
  std::string url(const std::string& path) { return "http://origin.test:" + std::to_string(origin_.port) + path; }
  std::string get(const std::string& path, const std::string& headers = "") {
    return "GET " + url(path) + " HTTP/1.1\r\nHost: origin.test\r\n" + headers + "\r\n";
  }
  std::string copy_of(const std::string& path) { return root_ + "/origin.test:" + std::to_string(origin_.port) + path; }
  // A browser's request answered by the origin with `response`; what the browser got.
  std::string fetch(const std::string& path, const std::string& response, std::string* seen = nullptr,
                    const std::string& headers = "") {
    Socket b = browser();
    EXPECT_TRUE(send_all(b, get(path, headers)));
    Socket server = origin_.accept();
    std::string request = Origin::request(server);
    if (seen) *seen = request;
    EXPECT_TRUE(send_all(server, response));
    close_socket(server);
    std::string got;
    EXPECT_TRUE(read_to_close(b, got));
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
    return got;
  }
  // A request the cache answers without the origin.
  std::string hit(const std::string& path, const std::string& headers = "") {
    int before = status_count(" Cache hit");
    Socket b = browser();
    EXPECT_TRUE(send_all(b, get(path, headers)));
    std::string got;
    EXPECT_TRUE(read_to_close(b, got));
    close_socket(b);
    EXPECT_TRUE(origin_.no_connection());
    EXPECT_EQ(status_count(" Cache hit"), before + 1);
    return got;
  }
  void set_age_days(const std::string& copy, int days) {
    std::time_t now = wall_time();
    std::filesystem::last_write_time(
        copy, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days));
    (void)now;
  }
  Origin origin_;
};

TEST_F(LookupTest, AMissIsStoredAndTheNextRequestIsAHitThatNeverReachesTheOrigin) {
  std::string response = image_response(20000, 'i', "Last-Modified: Wed, 03 Jan 2024 10:00:00 GMT\r\n");
  EXPECT_TRUE(fetch("/img/a.gif", response) == response);
  EXPECT_TRUE(read_file(copy_of("/img/a.gif")) == response);
  EXPECT_EQ(index_text(), copy_of("/img/a.gif") + "\t" + std::to_string(response.size()) + "\n");
  EXPECT_TRUE(hit("/img/a.gif") == response);
  EXPECT_EQ(origin_.accepted, 1);
}

TEST_F(LookupTest, OtherTypesAndMixedCaseSuffixesAreNeverStored) {
  for (const char* path : {"/a.Gif", "/a.jpeg", "/a.gif?x=1", "/dir/", "/page.htm"}) {
    fetch(path, image_response(100, 'x'));
    fetch(path, image_response(100, 'y'));  // fetched again: not a hit
  }
  EXPECT_EQ(origin_.accepted, 10);
  EXPECT_EQ(index_text(), "");
}

class RevalidateTest : public LookupTest {
 protected:
  void SetUp() override {
    cache_settings_ = "type=2\n";
    LookupTest::SetUp();
  }
};

TEST_F(RevalidateTest, A304SendsTheStoredCopyAndA200ReplacesIt) {
  setenv("TZ", "UTC0", 1);
  std::string first = image_response(5000, 'a');
  fetch("/r.png", first);
  std::string seen;
  std::string got = fetch("/r.png", "HTTP/1.1 304 Not Modified\r\n\r\n", &seen, "if-modified-since: browser's own\r\n");
  EXPECT_TRUE(got == first) << "the 304 never reaches the browser; the copy does, headers and all";
  EXPECT_EQ(seen.find("browser's own"), std::string::npos);
  EXPECT_NE(seen.find("\r\nIf-Modified-Since: "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" +0000\r\n" + via() + "\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.compare(0, 17, "GET /r.png HTTP/1"), 0) << seen;

  std::string second = image_response(7000, 'b');
  EXPECT_TRUE(fetch("/r.png", second) == second);
  EXPECT_TRUE(read_file(copy_of("/r.png")) == second);
  std::string line = copy_of("/r.png") + "\t";
  EXPECT_EQ(index_text(), line + std::to_string(first.size()) + "\n" + line + std::to_string(second.size()) + "\n");
  unsetenv("TZ");
}

TEST_F(RevalidateTest, ACopyThatVanishesAfterA304GetsTheErrorPage) {
  fetch("/v.gif", image_response(100, 'a'));
  Socket b = browser();
  ASSERT_TRUE(send_all(b, get("/v.gif")));
  Socket server = origin_.accept();
  Origin::request(server);
  remove_file(copy_of("/v.gif").c_str());
  ASSERT_TRUE(send_all(server, "HTTP/1.1 304 Not Modified\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(read_to_close(b, got));
  EXPECT_NE(got.find("Cannot find web page"), std::string::npos) << got;
  close_socket(server);
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

// A 304's copy goes to a slow browser that sends its next request meanwhile: that request is
// fetched on the same connection, and its server's close ends the session (the take-over is
// over; its close is no longer put off).
TEST_F(RevalidateTest, AfterA304sCopyTheNextRequestsServerCloseStillEndsTheSession) {
  std::string big = image_response(3 * 1000 * 1000, 'b');
  fetch("/big.gif", big);
  Socket b = open_stream_socket();
  int window = 4096;
  setsockopt(static_cast<int>(b), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  connect_socket(b, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(proxy_port_)));
  make_nonblocking(b);
  ASSERT_TRUE(send_all(b, get("/big.gif")));
  Socket server = origin_.accept();
  Origin::request(server);
  ASSERT_TRUE(send_all(server, "HTTP/1.1 304 Not Modified\r\n\r\n"));
  ASSERT_TRUE(pump_until([] { return first_session() && first_session()->serve_offset > 0; }));
  ASSERT_TRUE(send_all(b, "GET " + url("/next.txt") + " HTTP/1.0\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(read_at_least(b, got, big.size()));
  EXPECT_TRUE(got.substr(0, big.size()) == big);
  Socket next = origin_.accept();
  ASSERT_NE(next, INVALID_SOCKET);
  EXPECT_EQ(Origin::request(next),
            "GET /next.txt HTTP/1.0\r\nHost: origin.test:" + std::to_string(origin_.port) + "\r\n" + via("1.0") + "\r\n");
  ASSERT_TRUE(send_all(next, "HTTP/1.0 200 OK\r\n\r\nplain"));
  close_socket(next);
  close_socket(server);
  got.erase(0, big.size());
  ASSERT_TRUE(read_to_close(b, got));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nplain");
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

// Through an upstream proxy, a picture asked for on a kept-alive connection after another
// reply: the conditional request goes out whole on the same connection, its 304 brings the copy.
TEST_F(RevalidateTest, AFollowUpThroughTheUpstreamProxyIsRevalidatedWhole) {
  write_settings("[caching]\nusecache=1\ntype=2\nfolder=" + folder_.path() + "\n[ProxyServices]\nuseproxy=1\n"
                 "proxyname=127.0.0.1\nproxyport=" + std::to_string(origin_.port) + "\n");
  std::string picture = image_response(4000, 'f');
  fetch("/f.gif", picture);
  Socket b = browser();
  ASSERT_TRUE(send_all(b, get("/a.txt", "If-Modified-Since: browser's own\r\n")));
  Socket server = origin_.accept();
  Origin::request(server);
  ASSERT_TRUE(send_all(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  std::string got;
  ASSERT_TRUE(read_until(b, got, "\r\n\r\nok"));
  ASSERT_TRUE(send_all(b, get("/f.gif", "If-Modified-Since: browser's own\r\n")));
  std::string conditional = Origin::request(server);
  ASSERT_GE(conditional.size(), 4u);
  EXPECT_EQ(conditional.substr(conditional.size() - 4), "\r\n\r\n") << "cut short: " << conditional;
  EXPECT_EQ(conditional.compare(0, 4 + url("/f.gif").size(), "GET " + url("/f.gif")), 0) << conditional;
  EXPECT_EQ(conditional.find("browser's own"), std::string::npos) << conditional;
  EXPECT_NE(conditional.find("\r\nIf-Modified-Since: "), std::string::npos) << conditional;
  ASSERT_TRUE(send_all(server, "HTTP/1.1 304 Not Modified\r\n\r\n"));
  got.clear();
  ASSERT_TRUE(read_to_close(b, got));
  EXPECT_TRUE(got == picture);
  close_socket(server);
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

class DaysTest : public LookupTest {
 protected:
  void SetUp() override {
    cache_settings_ = "type=1\nexpire=2\n";
    LookupTest::SetUp();
  }
};

TEST_F(DaysTest, YoungCopiesAreServedAndOldOnesRevalidated) {
  std::string response = image_response(300, 'd');
  fetch("/d.jpg", response);
  std::string copy = copy_of("/d.jpg");
  struct Case {
    int age_days;
    bool served;
  } cases[] = {{0, true}, {1, true}, {2, false}, {30, false}, {-3, true}};
  for (const Case& c : cases) {
    set_age_days(copy, c.age_days);
    if (c.served) {
      EXPECT_TRUE(hit("/d.jpg") == response) << c.age_days;
    } else {
      std::string seen;
      EXPECT_TRUE(fetch("/d.jpg", "HTTP/1.0 304 Not Modified\r\n\r\n", &seen) == response) << c.age_days;
      EXPECT_NE(seen.find("If-Modified-Since: "), std::string::npos) << c.age_days;
    }
  }
}

TEST_F(LookupTest, PrivateRequestsAndResponsesAreNotStoredButAFreshCopyStillAnswers) {
  fetch("/p1.gif", image_response(100, 'a'), nullptr, "Authorization: Basic dXNlcjpwdw==\r\n");
  fetch("/p2.gif", image_response(100, 'b'), nullptr, "Cookie: session=secret\r\n");
  fetch("/p3.gif", image_response(100, 'c', "Cache-Control: private, max-age=60\r\n"));
  EXPECT_EQ(index_text(), "");
  EXPECT_FALSE(file_exists(copy_of("/p1.gif").c_str()));
  std::string shared = image_response(100, 's');
  fetch("/shared.gif", shared);
  EXPECT_TRUE(hit("/shared.gif", "Cookie: session=secret\r\n") == shared);
}

TEST_F(LookupTest, DeletedOrBrokenCopiesAreFetchedAgain) {
  std::string response = image_response(100, 'a');
  fetch("/gone.gif", response);
  remove_file(copy_of("/gone.gif").c_str());
  EXPECT_TRUE(fetch("/gone.gif", response) == response);
  write_file(copy_of("/gone.gif"), "");
  EXPECT_TRUE(fetch("/gone.gif", response) == response);
  EXPECT_TRUE(read_file(copy_of("/gone.gif")) == response);
  // A folder where the copy should be: fetched, never stored over it.
  make_folder(copy_of("/dir.gif/x").c_str());
  EXPECT_TRUE(fetch("/dir.gif", response) == response);
  EXPECT_TRUE(folder_exists(copy_of("/dir.gif/x").c_str()));
}

// A kept-alive browser connection and a kept-alive origin: two images in one block, stored
// each whole; then both again on one connection, answered from the cache.
TEST_F(LookupTest, KeptAliveConnectionsStoreEachResponseAndHitAgain) {
  std::string one = image_response(3000, '1');
  std::string two = image_response(4000, '2');
  Socket b = browser();
  ASSERT_TRUE(send_all(b, get("/k1.gif")));
  Socket server = origin_.accept();
  EXPECT_EQ(Origin::request(server).compare(0, 16, "GET /k1.gif HTTP"), 0);
  ASSERT_TRUE(send_all(server, one));
  std::string got;
  ASSERT_TRUE(read_at_least(b, got, one.size()));
  ASSERT_TRUE(send_all(b, get("/k2.gif")));
  std::string second_request = Origin::request(server);
  EXPECT_EQ(second_request.compare(0, 16, "GET /k2.gif HTTP"), 0) << second_request;
  ASSERT_TRUE(send_all(server, two));
  ASSERT_TRUE(read_at_least(b, got, one.size() + two.size()));
  EXPECT_TRUE(got == one + two);
  EXPECT_TRUE(pump_until([&] { return file_exists(copy_of("/k2.gif").c_str()); }));
  EXPECT_TRUE(read_file(copy_of("/k1.gif")) == one);
  EXPECT_TRUE(read_file(copy_of("/k2.gif")) == two);
  close_socket(server);
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());

  // Answered from the cache now, and the origin never hears of them again.
  EXPECT_TRUE(hit("/k1.gif") == one);
  EXPECT_TRUE(hit("/k2.gif") == two);
  EXPECT_EQ(origin_.accepted, 1);
}

// Through an upstream proxy (the test's origin plays it): the request goes as the browser
// wrote it, the answer is stored, then a hit; with revalidation the conditional goes there too.
TEST_F(LookupTest, TheUpstreamProxyPathStoresRevalidatesAndHits) {
  write_settings("[caching]\nusecache=1\ntype=0\nfolder=" + folder_.path() + "\n[ProxyServices]\nuseproxy=1\n"
                 "proxyname=127.0.0.1\nproxyport=" + std::to_string(origin_.port) + "\n");
  std::string response = image_response(2500, 'u');
  std::string seen;
  EXPECT_TRUE(fetch("/up.gif", response, &seen) == response);
  EXPECT_EQ(seen, get("/up.gif", via()));
  EXPECT_TRUE(hit("/up.gif") == response);
  write_settings("[caching]\nusecache=1\ntype=2\nfolder=" + folder_.path() + "\n[ProxyServices]\nuseproxy=1\n"
                 "proxyname=127.0.0.1\nproxyport=" + std::to_string(origin_.port) + "\n");
  EXPECT_TRUE(fetch("/up.gif", "HTTP/1.1 304 Not Modified\r\n\r\n", &seen) == response);
  EXPECT_EQ(seen.compare(0, 20, "GET " + url("/").substr(0, 16)), 0) << seen;
  EXPECT_NE(seen.find("If-Modified-Since: "), std::string::npos) << seen;
}

TEST_F(LookupTest, AResponseThatEndsEarlyReachesTheBrowserAndIsNeverStored) {
  std::string response = image_response(10000, 'e');
  std::string got = fetch("/early.gif", response.substr(0, 6000));
  EXPECT_TRUE(got == response.substr(0, 6000));
  EXPECT_FALSE(file_exists(copy_of("/early.gif").c_str()));
  EXPECT_EQ(index_text(), "");
  EXPECT_TRUE(fetch("/early.gif", response) == response);  // and fetched again, whole
}

// A cache on a small disk that fills up in the middle of a copy: the browser gets the whole
// response from the network, nothing is stored, and the next request is fetched again.
TEST_F(LookupTest, ADiskThatFillsUpMidCopyStoresNothingAndServesTheNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; the full-disk case is not run";
  std::string small = folder_.file("small");
  make_folder(small.c_str());
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "this system refuses to mount a tmpfs here: " << last_file_error();
  write_settings("[caching]\nusecache=1\nfolder=" + small + "\n");
  std::string response = image_response(200000, 'f');
  EXPECT_TRUE(fetch("/full.gif", response) == response);
  std::string small_fits = image_response(1000, 's');
  EXPECT_TRUE(fetch("/fits.gif", small_fits) == small_fits);
  EXPECT_FALSE(file_exists((small + "/cache root/origin.test:" + std::to_string(origin_.port) + "/full.gif").c_str()));
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(small + "/cache root"))
    files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2) << "the small copy and the index, no capture left behind";
  EXPECT_TRUE(fetch("/full.gif", response) == response);
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace qp::testing

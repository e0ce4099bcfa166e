// Starting to serve a file: what is refused, what is set up, and the sending that follows,
// to a browser that reads slowly and then sends its next request on the same connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "../http/http_harness.h"
#include "cache/cache.h"
#include "http/listener.h"

namespace qp::testing {
namespace {

std::string pattern(std::size_t size, char first) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

class ServeFileTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    browser_ = open_browser();
    ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
    session_ = first_session();
  }
  void TearDown() override {
    if (browser_ != INVALID_SOCKET) close_socket(browser_);
    ProxyFixture::TearDown();
  }
  // A browser with a small receive window, so that a large file fills the way to it.
  virtual Socket open_browser() { return browser(); }
  Socket small_window_browser() {
    Socket s = open_stream_socket();
    int size = 4096;
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    connect_socket(s, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(proxy_port_)));
    make_nonblocking(s);
    return s;
  }
  void set_serve(const std::string& path, int offset, bool cache_copy) {
    std::snprintf(session_->serve_file.data(), session_->serve_file.size(), "%s", path.c_str());
    session_->serving_file = 1;
    session_->serve_offset = offset;
    session_->cache_copy_served = cache_copy ? 1 : 0;
  }
  Socket browser_ = INVALID_SOCKET;
  HttpSession* session_ = nullptr;
};

TEST_F(ServeFileTest, RefusesWhatCannotBeSentAndSetsNothingUp) {
  write_file(folder_.file("empty.gif"), "");
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {{"no serve file", ""}, {"a missing file", folder_.file("gone.gif")},
               {"an empty file", folder_.file("empty.gif")}, {"a folder", folder_.path()}};
  for (const Case& c : cases) {
    set_serve(c.path, -1, true);
    session_->serve_size = 77;
    EXPECT_EQ(start_serving_file(session_), 0) << c.what;
    EXPECT_EQ(session_->serve_size, 77) << c.what;
    EXPECT_EQ(session_->serve_handle, INVALID_FILE) << c.what;
  }
  pump_for(20);
  char byte;
  EXPECT_EQ(recv_socket(browser_, &byte, 1), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  EXPECT_EQ(session_->in_use, 1);
}

TEST_F(ServeFileTest, AFileFromItsStartGetsItsSizeAndAReadOnlyFileIsServed) {
  std::string content = pattern(20000, 'a');
  std::string path = folder_.file("page.gif");
  write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  set_serve(path, -1, true);
  ASSERT_EQ(start_serving_file(session_), 1);
  EXPECT_EQ(session_->serve_size, 20000);
  std::string got;
  ASSERT_TRUE(read_to_close(browser_, got));
  EXPECT_EQ(got, content);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(ServeFileTest, AnOffsetOtherThanMinusOneStartsFromZeroWithoutAHeader) {
  std::string content = pattern(9000, 'A');
  write_file(folder_.file("result.bin"), content);
  set_serve(folder_.file("result.bin"), 1234, false);
  session_->serve_size = 5;
  ASSERT_EQ(start_serving_file(session_), 1);
  EXPECT_EQ(session_->serve_offset, 0);
  EXPECT_EQ(session_->serve_size, 5);
  std::string got;
  ASSERT_TRUE(read_to_close(browser_, got));
  EXPECT_EQ(got, content);
}

class SlowBrowserTest : public ServeFileTest {
 protected:
  Socket open_browser() override { return small_window_browser(); }
};

// The browser stops reading until the way to it is full, then takes the file in small reads;
// meanwhile the copy is replaced on disk. It gets the file it began with, whole, and its next
// request on the same connection is fetched and answered.
TEST_F(SlowBrowserTest, GetsTheWholeFileItBeganWithThenItsNextRequestIsAnswered) {
  const std::size_t size = 6 * 1000 * 1000;
  std::string content = pattern(size, 'a');
  std::string path = folder_.file("copy.gif");
  write_file(path, content);
  set_serve(path, -1, true);
  ASSERT_EQ(start_serving_file(session_), 1);
  ASSERT_TRUE(pump_until([&] {
    return session_->serve_offset > 0;
  }));
  pump_for(100);
  ASSERT_LT(static_cast<std::size_t>(session_->serve_offset), size) << "the browser's way never filled";

  write_file(folder_.file("new.gif"), pattern(size, 'k'));
  ASSERT_TRUE(rename_file(folder_.file("new.gif").c_str(), path.c_str()));

  int origin_port = 0;
  Socket origin = listen_local(&origin_port);
  std::string next = "GET http://127.0.0.1:" + std::to_string(origin_port) + "/next HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send_all(browser_, next));

  std::string got;
  char buffer[16384];
  ASSERT_TRUE(pump_until([&] {
    int n = recv_socket(browser_, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    return got.size() >= size;
  }, 60000));
  EXPECT_TRUE(got.substr(0, size) == content);
  EXPECT_EQ(session_->serve_handle, INVALID_FILE);

  Socket server = accept_local(origin);
  ASSERT_NE(server, INVALID_SOCKET);
  std::string request;
  ASSERT_TRUE(read_until(server, request, "\r\n\r\n"));
  // The Host is the URL's, whatever the browser wrote.
  EXPECT_EQ(request, "GET /next HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) + "\r\n" + via() + "\r\n");
  ASSERT_TRUE(send_all(server, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfresh"));
  close_socket(server);
  got.erase(0, size);
  ASSERT_TRUE(read_to_close(browser_, got));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
  close_socket(origin);
  EXPECT_TRUE(sessions_back_to_zero());
}

// The browser goes away in the middle of a file: the session ends and closes the file.
TEST_F(SlowBrowserTest, ABrowserThatVanishesMidFileEndsTheSession) {
  std::string path = folder_.file("big.gif");
  write_file(path, pattern(3 * 1000 * 1000, 'a'));
  set_serve(path, -1, true);
  ASSERT_EQ(start_serving_file(session_), 1);
  ASSERT_TRUE(pump_until([&] { return session_->serve_offset > 0; }));
  close_socket(browser_);
  browser_ = INVALID_SOCKET;
  EXPECT_TRUE(sessions_back_to_zero());
}

}  // namespace
}  // namespace qp::testing

// The waits of an HTTP session end: a browser that never finishes a request (silent, or a byte
// at a time), a server that never answers or stops in the middle, a kept connection between
// requests, an idle or half-closed tunnel. Busy connections are never cut, and after a time-out
// the next connection is served. Short [timeouts] values and the test clock, no waiting.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "core/settings.h"
#include "core/timeouts.h"
#include "platform/clock.h"
#include "http_harness.h"

namespace qp::testing {
namespace {

constexpr int REQUEST_S = 20;
constexpr int SERVER_S = 40;
constexpr int RELAY_S = 90;
constexpr int HALF_CLOSED_S = 30;

class SessionTimeouts : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    origin_ = listen_local(&origin_port_);
    write_int("timeouts", "request", REQUEST_S);
    write_int("timeouts", "server", SERVER_S);
    write_int("timeouts", "relay", RELAY_S);
    write_int("timeouts", "halfclosed", HALF_CLOSED_S);
    test_clock::freeze(true);
  }
  void TearDown() override {
    test_clock::reset();
    close_socket(origin_);
    ProxyFixture::TearDown();
  }
  // Moves the clock on and lets the engine look.
  void later(int seconds) {
    test_clock::advance(static_cast<std::uint64_t>(seconds) * 1000);
    pump_messages();
    pump_for(5);
  }
  // A connection still open: nothing ends it now. What arrived meanwhile goes into `got`.
  static bool open(Socket s, std::string* got = nullptr) {
    char buffer[4096];
    for (;;) {
      int n = recv_socket(s, buffer, sizeof buffer);
      if (n > 0 && got) got->append(buffer, static_cast<std::size_t>(n));
      if (n > 0) continue;
      return n < 0 && last_error() == WSAEWOULDBLOCK;
    }
  }
  std::string get(const std::string& path, const char* version = "HTTP/1.1") const {
    return "GET http://origin.test:" + std::to_string(origin_port_) + path + " " + version +
           "\r\nHost: origin.test\r\n\r\n";
  }
  // A browser whose request reached the origin: both ends.
  void request(Socket& b, Socket& server, const std::string& path) {
    b = browser();
    ASSERT_TRUE(send_all(b, get(path)));
    server = accept_local(origin_);
    ASSERT_NE(server, INVALID_SOCKET);
    std::string head;
    ASSERT_TRUE(read_until(server, head, "\r\n\r\n"));
  }
  // A whole exchange on a fresh connection, answered: the proxy serves after what came before.
  void served_again() {
    Socket b, server;
    request(b, server, "/again");
    ASSERT_TRUE(send_all(server, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nagain"));
    std::string got;
    ASSERT_TRUE(read_until(b, got, "again"));
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.0 200 OK");
    close_socket(server);
    close_socket(b);
  }

  Socket origin_ = INVALID_SOCKET;
  int origin_port_ = 0;
};

// Silent, or a few bytes at a time: the request's time counts from the connection, so a
// browser that trickles gains nothing.
TEST_F(SessionTimeouts, ABrowserThatNeverFinishesItsRequestIsClosed) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a byte every 5 s" : "nothing sent");
    Socket b = browser();
    ASSERT_TRUE(pump_until([] { return active_sessions() == 1; }));
    std::string head = get("/slow");
    for (int second = 5; second < REQUEST_S; second += 5) {
      later(5);
      if (trickle) ASSERT_TRUE(send_all(b, head.substr(static_cast<std::size_t>(second / 5 - 1), 1)));
      ASSERT_TRUE(open(b)) << second;
    }
    later(4);
    EXPECT_TRUE(open(b));
    later(2);
    std::string got;
    EXPECT_TRUE(read_to_close(b, got));
    EXPECT_EQ(got, "") << "an idle connection just ends";
    EXPECT_TRUE(sessions_back_to_zero());
    close_socket(b);
  }
  served_again();
}

// Before any of its reply, the browser is told; in the middle of one, the connection ends.
TEST_F(SessionTimeouts, AServerThatSaysNothingEndsTheExchange) {
  Socket b, server;
  request(b, server, "/mute");
  later(SERVER_S - 2);
  ASSERT_TRUE(open(b));
  later(3);
  std::string got;
  EXPECT_TRUE(read_to_close(b, got));
  EXPECT_EQ(got.substr(0, 29), "HTTP/1.0 504 Gateway Timeout\r");
  EXPECT_NE(got.find("origin.test did not answer in time"), std::string::npos);
  EXPECT_TRUE(sessions_back_to_zero());
  close_socket(b);
  close_socket(server);

  request(b, server, "/stops");
  ASSERT_TRUE(send_all(server, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes"));
  got.clear();
  ASSERT_TRUE(read_until(b, got, "first bytes"));
  later(SERVER_S - 2);
  ASSERT_TRUE(open(b, &got));
  later(3);
  EXPECT_TRUE(read_to_close(b, got));
  EXPECT_EQ(got.find("504"), std::string::npos) << "no page in the middle of a reply";
  EXPECT_TRUE(sessions_back_to_zero());
  close_socket(b);
  close_socket(server);
  served_again();
}

// A reply that keeps coming, however slowly, is never cut; once it is whole, the kept
// connection waits for the next request as long as a new one would, and no longer.
TEST_F(SessionTimeouts, ABusyConnectionIsNeverCutAndAKeptOneWaitsForItsNextRequest) {
  Socket b, server;
  request(b, server, "/long");
  ASSERT_TRUE(send_all(server, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"));
  std::string got;
  for (int block = 0; block < 5; ++block) {  // 5 x 30 s, far beyond the 40 s of silence allowed
    later(SERVER_S - 10);
    ASSERT_TRUE(open(b, &got)) << block;
    ASSERT_TRUE(send_all(server, "ab"));
  }
  ASSERT_TRUE(read_until(b, got, "ababababab"));
  // Whole: the next request on this connection goes out on the kept server connection.
  later(REQUEST_S - 2);
  ASSERT_TRUE(open(b));
  ASSERT_TRUE(send_all(b, get("/next")));
  std::string head;
  ASSERT_TRUE(read_until(server, head, "/next"));
  ASSERT_TRUE(send_all(server, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"));
  ASSERT_TRUE(read_until(b, got, "next"));
  later(REQUEST_S - 2);
  ASSERT_TRUE(open(b)) << "the wait for a request began again after the second reply";
  later(3);
  EXPECT_TRUE(read_to_close(b, got));
  EXPECT_TRUE(sessions_back_to_zero());
  close_socket(b);
  close_socket(server);
}

// A tunnel lives while bytes go either way; idle it ends after the relay time, and sooner once
// one side has ended.
TEST_F(SessionTimeouts, TunnelsEndWhenIdleAndSoonerHalfClosed) {
  auto tunnel = [&](Socket& b, Socket& server) {
    b = browser();
    ASSERT_TRUE(send_all(b, "CONNECT origin.test:" + std::to_string(origin_port_) + " HTTP/1.1\r\n\r\n"));
    server = accept_local(origin_);
    ASSERT_NE(server, INVALID_SOCKET);
    std::string got;
    ASSERT_TRUE(read_until(b, got, "\r\n\r\n"));
    ASSERT_EQ(got, "HTTP/1.0 200 OK\r\n\r\n");
  };
  Socket b, server;
  tunnel(b, server);
  std::string got;
  for (int round = 0; round < 3; ++round) {
    later(RELAY_S - 10);
    ASSERT_TRUE(send_all(round % 2 ? server : b, "ping"));
    got.clear();
    ASSERT_TRUE(read_until(round % 2 ? b : server, got, "ping")) << round;
  }
  later(RELAY_S - 2);
  ASSERT_TRUE(open(b));
  later(3);
  EXPECT_TRUE(read_to_close(b, got));
  EXPECT_TRUE(sessions_back_to_zero());
  close_socket(b);
  close_socket(server);

  tunnel(b, server);
  ::shutdown(b, SHUT_WR);
  std::string at_server;
  ASSERT_TRUE(read_to_close(server, at_server));  // the end reached the server
  later(HALF_CLOSED_S - 2);
  ASSERT_TRUE(open(b));
  later(3);
  EXPECT_TRUE(read_to_close(b, got));
  EXPECT_TRUE(sessions_back_to_zero());
  close_socket(b);
  close_socket(server);
  served_again();
}

}  // namespace
}  // namespace qp::testing

// The listener and its sessions: start-up and the port conflict dialogue, resends after
// resets, held data for slow peers, and peers that vanish.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "http/listener.h"
#include "platform/clock.h"
#include "platform/socket_internal.h"
#include "http_harness.h"

namespace qp::testing {
namespace {

class ListenerTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    origin_ = listen_local(&origin_port_);
  }
  void TearDown() override {
    close_socket(origin_);
    ProxyFixture::TearDown();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin_port_) + path;
  }
  Socket origin_ = INVALID_SOCKET;
  int origin_port_ = 0;
};

// The reply relay's two paths: with tracing off the blocks move inside the system; with
// tracing on each passes through the proxy to be written to the trace.
class ReplyPathTest : public ListenerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    ASSERT_TRUE(write_text("options", "log", GetParam() ? "1" : "0"));
  }
};

INSTANTIATE_TEST_SUITE_P(Both, ReplyPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) { return path.param ? "Traced" : "Moved"; });

TEST_F(ListenerTest, AServerThatResetsFourTimesGetsThreeResendsThenTheSessionCloses) {
  Socket b = browser();
  const std::string request = "GET " + url("/r") + " HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(send_all(b, request));
  for (int attempt = 0; attempt < 4; ++attempt) {
    Socket server = accept_local(origin_);
    ASSERT_NE(server, INVALID_SOCKET) << attempt;
    std::string got;
    ASSERT_TRUE(read_until(server, got, "\r\n\r\n")) << attempt;
    EXPECT_EQ(got, "GET /r HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin_port_) + "\r\n" + via("1.0") + "\r\n");
    set_linger(server, 0);  // the close resets the connection
    close_socket(server);
  }
  std::string rest;
  EXPECT_TRUE(read_to_close(b, rest));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(status_count(" Retry 1 for URL"), 1);
  EXPECT_EQ(status_count(" Retry 2 for URL"), 1);
  EXPECT_EQ(status_count(" Retry 3 for URL"), 1);
  EXPECT_EQ(status_count(" Retry 4 for URL"), 0);
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
  EXPECT_EQ(http_open_socket_count(), 0);
}

TEST_P(ReplyPathTest, ASlowBrowserHoldsOneBlockAndTheServerWaits) {
  Socket b = browser();
  ASSERT_TRUE(send_all(b, "GET " + url("/big") + " HTTP/1.0\r\n\r\n"));
  Socket server = accept_local(origin_);
  std::string request;
  ASSERT_TRUE(read_until(server, request, "\r\n\r\n"));
  // The server writes far more than the sockets between can hold while the browser reads
  // nothing: the session holds a block and stops reading the server, so the server's sends
  // come to a stop.
  std::string body(24 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 8);
  std::size_t pushed = 0;
  int stalled = 0;
  pump_until([&] {
    int n = send_socket(server, body.data() + pushed, static_cast<int>(std::min<std::size_t>(body.size() - pushed, 65536)));
    if (n > 0) {
      pushed += static_cast<std::size_t>(n);
      stalled = 0;
    } else {
      ++stalled;
    }
    return stalled > 200 || pushed == body.size();
  });
  EXPECT_LT(pushed, body.size());
  HttpSession* s = first_session();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->browser_blocked, 1);
  EXPECT_GT(s->request_length, 0);
  EXPECT_LE(s->request_length, 32767);
  // Now the browser reads slowly, a few bytes at a time at first, and everything arrives in order.
  std::string got;
  char small[7];
  for (int i = 0; i < 200; ++i) {
    pump_messages();
    int n = recv_socket(b, small, sizeof small);
    if (n > 0) got.append(small, static_cast<std::size_t>(n));
  }
  bool done = pump_until([&] {
    if (pushed < body.size()) {
      int n = send_socket(server, body.data() + pushed, static_cast<int>(std::min<std::size_t>(body.size() - pushed, 65536)));
      if (n > 0) pushed += static_cast<std::size_t>(n);
      if (pushed == body.size()) close_socket(server);
    }
    char buffer[65536];
    int n = recv_socket(b, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    return n == 0;
  }, 30000);
  ASSERT_TRUE(done);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(ListenerTest, ALargeUploadWaitsForTheServerAndArrivesWhole) {
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  std::string head = "POST " + url("/up") + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  Socket b = browser();
  std::string upload = head + body;
  std::size_t pushed = 0;
  Socket server = INVALID_SOCKET;
  std::string got;
  const std::string expected = "POST /up HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin_port_) +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + via("1.0") + "\r\n" + body;
  // The server accepts but reads nothing for a while.
  bool done = pump_until([&] {
    if (pushed < upload.size()) {
      int n = send_socket(b, upload.data() + pushed, static_cast<int>(std::min<std::size_t>(upload.size() - pushed, 65536)));
      if (n > 0) pushed += static_cast<std::size_t>(n);
    }
    if (server == INVALID_SOCKET) {
      server = accept_socket(origin_, nullptr);
      if (server != INVALID_SOCKET) make_nonblocking(server);
    } else if (pushed > 0) {
      char buffer[65536];
      int n = recv_socket(server, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.size() >= expected.size();
  }, 30000);
  ASSERT_TRUE(done) << got.size() << " of " << expected.size();
  EXPECT_TRUE(got == expected);
  ASSERT_TRUE(send_all(server, "HTTP/1.0 200 OK\r\n\r\nstored"));
  close_socket(server);
  std::string reply;
  EXPECT_TRUE(read_to_close(b, reply));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nstored");
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(ListenerTest, VanishingPeersAndBadInputLeaveNothingBehind) {
  // A browser that connects and goes; one that resets mid-request; one that sends zero bytes
  // and garbage; one whose server vanishes mid-reply; all while another is served.
  Socket idle = browser();
  Socket zeros = browser();
  ASSERT_TRUE(send_all(zeros, std::string(64, '\0')));
  Socket garbage = browser();
  ASSERT_TRUE(send_all(garbage, "\xff\xfe garbage\r\n"));
  Socket half = browser();
  ASSERT_TRUE(send_all(half, "GET " + url("/half") + " HTTP/1.0\r\nHos"));
  Socket midreply = browser();
  ASSERT_TRUE(send_all(midreply, "GET " + url("/mid") + " HTTP/1.0\r\n\r\n"));
  Socket server = accept_local(origin_);
  std::string request;
  ASSERT_TRUE(read_until(server, request, "\r\n\r\n"));
  ASSERT_TRUE(send_all(server, "HTTP/1.0 200 OK\r\n\r\npart"));
  std::string got;
  ASSERT_TRUE(read_until(midreply, got, "part"));
  set_linger(server, 0);
  close_socket(server);
  set_linger(half, 0);
  close_socket(half);
  close_socket(idle);
  close_socket(zeros);

  Socket good = browser();
  ASSERT_TRUE(send_all(good, "GET " + url("/good") + " HTTP/1.0\r\n\r\n"));
  Socket good_server = INVALID_SOCKET;
  // The half request may or may not have reached the server before its browser vanished.
  std::string good_request;
  ASSERT_TRUE(pump_until([&] {
    Socket s = accept_socket(origin_, nullptr);
    if (s != INVALID_SOCKET) {
      make_nonblocking(s);
      std::string r;
      read_until(s, r, "\r\n\r\n");
      if (r.find("/good") != std::string::npos) {
        good_server = s;
        return true;
      }
      close_socket(s);
    }
    return false;
  }));
  ASSERT_TRUE(send_all(good_server, "HTTP/1.0 200 OK\r\n\r\ngood"));
  close_socket(good_server);
  std::string reply;
  EXPECT_TRUE(read_to_close(good, reply));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\ngood");
  close_socket(good);

  std::string page;
  EXPECT_TRUE(read_to_close(garbage, page));
  EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << page;
  close_socket(garbage);
  std::string rest;
  EXPECT_TRUE(read_to_close(midreply, rest));
  close_socket(midreply);
  EXPECT_TRUE(sessions_back_to_zero());
  EXPECT_EQ(http_open_socket_count(), 0);
}

// A connect the system refuses for want of buffer space (no local port left) is answered with
// a redirect to the same URL, so that the browser asks again; any other refusal just closes.
TEST_F(ListenerTest, AConnectWithoutBufferSpaceRedirectsToTheSameUrl) {
  struct Case {
    int error;
    std::string reply;
  };
  const std::string target = url("/again?x=1");
  for (const Case& k : {Case{WSAENOBUFS, "HTTP/1.0 301 Moved Permanently\r\nLocation: " + target +
                                             "\r\nConnection: close\r\n\r\n"},
                        Case{WSAEACCES, ""}}) {
    SCOPED_TRACE(k.error);
    Socket b = browser();
    // The proxy's next connect is the one to the origin.
    detail::fail_next_connects(k.error, 1);
    ASSERT_TRUE(send_all(b, "GET " + target + " HTTP/1.0\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(read_to_close(b, got));
    detail::fail_next_connects(0, 0);
    EXPECT_EQ(got, k.reply);
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
    EXPECT_EQ(http_open_socket_count(), 0);
  }
  EXPECT_EQ(accept_socket(origin_, nullptr), INVALID_SOCKET);  // nothing reached the origin
}

class PortConflictTest : public ProxyFixture {
 protected:
  void SetUp() override {
    start_proxy_ = false;
    ProxyFixture::SetUp();
  }
};

// The search for a free port ends at 32,000.
constexpr int SEARCH_END = 32000;

// A listening socket on a port the search goes on from, with its next port free: both are
// reserved as unused_port's are, so no parallel test is handed either.
Socket listen_below_search_end(int* port) {
  int taken = unused_ports_in_a_row(2);
  while (taken + 1 > SEARCH_END) taken = unused_ports_in_a_row(2);
  Socket s = open_stream_socket();
  if (bind_socket(s, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(taken))) != 0 || listen_socket(s, 5) != 0) {
    close_socket(s);
    return INVALID_SOCKET;
  }
  *port = taken;
  return s;
}

TEST_F(PortConflictTest, YesYesYesListensOnTheNextFreePortAndKeepsIt) {
  int taken = 0;
  Socket blocker = listen_below_search_end(&taken);
  ASSERT_NE(blocker, INVALID_SOCKET);
  runtime.web_port = taken;
  dialogs_.box_answers = {IDYES, IDYES, IDYES};
  ASSERT_EQ(start_http_proxy(), 0);
  ASSERT_GE(dialogs_.boxes.size(), 3u);
  EXPECT_EQ(dialogs_.boxes[0].text, "Error port " + std::to_string(taken) + " is already in use. Do you want to find a free port?");
  EXPECT_EQ(dialogs_.boxes[0].caption, "Warning");
  int found = runtime.web_port;
  EXPECT_EQ(found, taken + 1);
  EXPECT_EQ(dialogs_.boxes[1].text, "Found port " + std::to_string(found) + " free. Do you want to use it?");
  EXPECT_EQ(dialogs_.boxes[1].flags & 0xF, MB_YESNOCANCEL);
  EXPECT_EQ(dialogs_.boxes[2].text, "Do you want to always use port " + std::to_string(found) + "?");
  EXPECT_EQ(read_int("ProxyServices", "web", 0), found);
  // It listens there.
  Socket b = connect_local(found);
  EXPECT_TRUE(pump_until([] { return runtime.open_http_sessions == 1; }));
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
  close_socket(blocker);
}

TEST_F(PortConflictTest, NoOrCancelEndWithoutAPort) {
  int taken = 0;
  Socket blocker = listen_below_search_end(&taken);
  ASSERT_NE(blocker, INVALID_SOCKET);
  for (int answer : {IDNO, IDCANCEL}) {
    runtime.web_port = taken;
    dialogs_.boxes.clear();
    dialogs_.box_answers = answer == IDNO ? std::deque<int>{IDNO} : std::deque<int>{IDYES, IDCANCEL};
    EXPECT_EQ(start_http_proxy(), -1);
    EXPECT_EQ(http_listener_window, 0u);
    EXPECT_EQ(dialogs_.boxes.size(), answer == IDNO ? 1u : 2u);
  }
  close_socket(blocker);
}

// Unattended (a service, no display) the boxes would take their default buttons: nobody chose
// another port, so the configured one stays in ps.ini and the proxy does not start elsewhere.
TEST_F(PortConflictTest, NobodyToAnswerLeavesTheConfiguredPortAndDoesNotStart) {
  int taken = 0;
  Socket blocker = listen_below_search_end(&taken);
  ASSERT_NE(blocker, INVALID_SOCKET);
  write_settings("[ProxyServices]\nweb=" + std::to_string(taken) + "\n");
  runtime.web_port = taken;
  set_dialog_backend(nullptr);
  int started = start_http_proxy();
  set_dialog_backend(&dialogs_);
  EXPECT_EQ(started, -1);
  EXPECT_EQ(http_listener_window, 0u);
  EXPECT_EQ(runtime.web_port, taken);
  EXPECT_EQ(read_int("ProxyServices", "web", 0), taken);
  // Nothing listens on the next port either.
  Socket probe = open_stream_socket();
  EXPECT_EQ(bind_socket(probe, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(taken + 1))), 0);
  close_socket(probe);
  close_socket(blocker);
}

TEST_F(PortConflictTest, APortOf32000InUseEndsTheSearchAtOnce) {
  // The search's own end: taken through the reservation, so that no parallel test is handed it
  // meanwhile. Held outside the tests, it is in use all the same.
  FixedPort end(SEARCH_END);
  Socket blocker = open_stream_socket();
  if (bind_socket(blocker, make_addr(parse_ipv4("127.0.0.1"), end.port())) == 0) listen_socket(blocker, 5);
  runtime.web_port = end.port();
  dialogs_.box_answers = {IDYES};
  EXPECT_EQ(start_http_proxy(), -1);
  ASSERT_EQ(dialogs_.boxes.size(), 2u);
  EXPECT_EQ(dialogs_.boxes[1].text, "No free ports found - quitting...");
  EXPECT_EQ(dialogs_.boxes[1].caption, "Error");
  close_socket(blocker);
}

}  // namespace
}  // namespace qp::testing

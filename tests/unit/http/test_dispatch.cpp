// Dispatch through the real listener: what a web server or an upstream proxy on 127.0.0.1
// receives for each kind of request, and what the browser gets back.
#include <gtest/gtest.h>

#include "http_harness.h"

namespace qp::testing {
namespace {

class DispatchTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    origin_ = listen_local(&origin_port_);
  }
  void TearDown() override {
    close_socket(origin_);
    ProxyFixture::TearDown();
  }
  std::string port() const { return std::to_string(origin_port_); }

  // Sends `request` as the browser and returns what the server received (up to `marker`).
  std::string relay(const std::string& request, const std::string& marker, Socket* server_out, Socket* browser_out) {
    Socket b = browser();
    EXPECT_TRUE(send_all(b, request));
    Socket server = accept_local(origin_);
    EXPECT_NE(server, INVALID_SOCKET);
    std::string got;
    EXPECT_TRUE(read_until(server, got, marker)) << got;
    *server_out = server;
    *browser_out = b;
    return got;
  }

  // The server answers and closes; the browser gets the answer and then its connection closes.
  void answer_and_finish(Socket server, Socket b, const std::string& reply) {
    EXPECT_TRUE(send_all(server, reply));
    close_socket(server);
    std::string got;
    EXPECT_TRUE(read_to_close(b, got));
    EXPECT_EQ(got, reply);
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
  }

  // A first GET whose reply has begun to stream to the browser (protocol state 3).
  void stream_first_reply(Socket* server, Socket* b) {
    relay("GET http://origin.test:" + port() + "/one HTTP/1.0\r\n\r\n", "\r\n\r\n", server, b);
    ASSERT_TRUE(send_all(*server, "HTTP/1.0 200 OK\r\n\r\npartial"));
    std::string got;
    ASSERT_TRUE(read_until(*b, got, "partial"));
  }

  Socket origin_ = INVALID_SOCKET;
  int origin_port_ = 0;
};

TEST_F(DispatchTest, DirectRequestsAreRewrittenToThePathWithHeadersUnchanged) {
  const std::string p = port();
  const struct {
    std::string request, expected;
  } cases[] = {
      {"GET http://127.0.0.1:" + p + "/dir/file?q=%41 HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nX-Custom: a  b\r\nAccept: */*\r\n\r\n",
       "GET /dir/file?q=%41 HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Custom: a  b\r\nAccept: */*\r\n\r\n"},
      {"GET http://origin.test:" + p + "/ HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
       "GET / HTTP/1.0\r\nUser-Agent: t\r\n\r\n"},
      {"HEAD http://origin.test:" + p + "/h HTTP/1.0\r\n\r\n", "HEAD /h HTTP/1.0\r\n\r\n"},
      {"GET http://origin.test:" + p + " HTTP/1.0\r\nA: b\r\n\r\n", "GET / HTTP/1.0\r\nA: b\r\n\r\n"},
      {"get https://127.0.0.1:" + p + "/s HTTP/1.0\r\n\r\n", "get /s HTTP/1.0\r\n\r\n"},
      {"POST http://127.0.0.1:" + p + "/form HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world",
       "POST /form HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world"},
  };
  for (const auto& c : cases) {
    Socket server, b;
    std::string got = relay(c.request, c.expected.substr(c.expected.size() - 4), &server, &b);
    // Nothing more than the rewritten request arrives.
    pump_for(20);
    read_at_least(server, got, 0);
    EXPECT_EQ(got, c.expected);
    answer_and_finish(server, b, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  EXPECT_TRUE(status_has(" GET http://origin.test:" + p + "/ HTTP/1.0"));
  EXPECT_TRUE(status_has(" POST http://127.0.0.1:" + p + "/form HTTP/1.0"));
}

TEST_F(DispatchTest, AnImageRequestIsNotPostedButAPostAlwaysIs) {
  const std::string p = port();
  Socket server, b;
  relay("GET http://origin.test:" + p + "/pic.GIF HTTP/1.0\r\n\r\n", "\r\n\r\n", &server, &b);
  answer_and_finish(server, b, "HTTP/1.0 200 OK\r\n\r\nGIF89a");
  EXPECT_FALSE(status_has(" GET http://origin.test:" + p + "/pic.GIF HTTP/1.0"));
  relay("POST http://origin.test:" + p + "/pic.gif HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", "x", &server, &b);
  answer_and_finish(server, b, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(status_has(" POST http://origin.test:" + p + "/pic.gif HTTP/1.0"));
}

TEST_F(DispatchTest, ARequestInSeveralBlocksIsForwardedWhole) {
  const std::string p = port();
  Socket b = browser();
  ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
  ASSERT_TRUE(send_all(b, "POST http://127.0.0.1:" + p + "/f HTTP/1.0\r\nContent-Le"));
  ASSERT_TRUE(pump_until([] { return first_session()->request_length > 0; }));
  ASSERT_TRUE(send_all(b, "ngth: 4\r\n\r\nabcd"));
  Socket server = accept_local(origin_);
  std::string got;
  const std::string expected = "POST /f HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd";
  ASSERT_TRUE(read_at_least(server, got, expected.size()));
  pump_for(20);
  read_at_least(server, got, 0);
  EXPECT_EQ(got, expected);
  answer_and_finish(server, b, "HTTP/1.0 204 No Content\r\n\r\n");
}

TEST_F(DispatchTest, AServerThatClosesWithoutAnsweringGetsTheWholeRequestAgain) {
  const std::string p = port();
  Socket b = browser();
  ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
  ASSERT_TRUE(send_all(b, "GET http://127.0.0.1:" + p + "/x HTTP/1.0\r\nHo"));
  ASSERT_TRUE(pump_until([] { return first_session()->request_length > 0; }));
  ASSERT_TRUE(send_all(b, "st: h\r\n\r\n"));
  const std::string expected = "GET /x HTTP/1.0\r\nHost: h\r\n\r\n";
  Socket first = accept_local(origin_);
  std::string got;
  ASSERT_TRUE(read_at_least(first, got, expected.size()));
  EXPECT_EQ(got, expected);
  close_socket(first);
  Socket second = accept_local(origin_);
  ASSERT_NE(second, INVALID_SOCKET);
  got.clear();
  ASSERT_TRUE(read_at_least(second, got, expected.size()));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(status_has(" Retry 1 for URL"));
  answer_and_finish(second, b, "HTTP/1.0 200 OK\r\n\r\nfine");
}

TEST_F(DispatchTest, UpstreamProxyGetsTheRequestAsWrittenAndOnlyTheHostOfAFullUrl) {
  write_settings("[ProxyServices]\nuseproxy=1\nproxyname=HTTP://127.0.0.1/some/path\nproxyport=" + port() + "\n");
  const std::string requests[] = {
      "GET http://far.away.test/x?y HTTP/1.1\r\nHost: far.away.test\r\n\r\n",
      "HEAD ftp://files.test/pub/ HTTP/1.0\r\n\r\n",
      "POST http://far.away.test/f HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      "CONNECT far.away.test:443 HTTP/1.1\r\nHost: far.away.test:443\r\n\r\n",
  };
  for (const auto& request : requests) {
    Socket server, b;
    std::string got = relay(request, request.substr(request.size() - 3), &server, &b);
    pump_for(20);
    read_at_least(server, got, 0);
    EXPECT_EQ(got, request);
    answer_and_finish(server, b, "HTTP/1.0 200 OK\r\n\r\nvia");
  }
}

TEST_F(DispatchTest, ConnectOpensATunnelAnsweredByTheProxy) {
  Socket b = browser();
  ASSERT_TRUE(send_all(b, "CONNECT 127.0.0.1:" + port() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  Socket server = accept_local(origin_);
  ASSERT_NE(server, INVALID_SOCKET);
  std::string reply;
  ASSERT_TRUE(read_at_least(b, reply, 19));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n");
  // Both directions, binary bytes included; the CONNECT itself never reaches the server.
  std::string up(70000, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(send_all(b, up));
  std::string got;
  ASSERT_TRUE(read_at_least(server, got, up.size()));
  EXPECT_EQ(got, up);
  std::string down(50000, 'd');
  ASSERT_TRUE(send_all(server, down));
  got.clear();
  ASSERT_TRUE(read_at_least(b, got, down.size()));
  EXPECT_EQ(got, down);
  close_socket(server);
  std::string rest;
  EXPECT_TRUE(read_to_close(b, rest));
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(DispatchTest, ARequestNotInTheAbsoluteFormGetsNoAnswer) {
  Socket b = browser();
  ASSERT_TRUE(send_all(b, "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n"));
  pump_for(50);
  EXPECT_EQ(runtime.open_http_sessions, 1);
  char c;
  EXPECT_EQ(recv_socket(b, &c, 1), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  Socket none = accept_socket(origin_, nullptr);
  EXPECT_EQ(none, INVALID_SOCKET);
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(DispatchTest, FailuresOnTheWayAnswerWithTheirPages) {
  int closed_port = free_port();
  const struct {
    std::string request, status_line, text;
  } cases[] = {
      {"GET http://nosuch.test/ HTTP/1.0\r\n\r\n", "HTTP/1.0 502 Bad Gateway\r\n", "Cannot resolve nosuch.test"},
      {"GET http://127.0.0.1:" + std::to_string(closed_port) + "/ HTTP/1.0\r\n\r\n", "HTTP/1.0 502 Bad Gateway\r\n",
       "error connecting to 127.0.0.1 winsock error 10061"},
      {"DELETE http://origin.test/ HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n", "Unknown command"},
  };
  for (const auto& c : cases) {
    Socket b = browser();
    ASSERT_TRUE(send_all(b, c.request));
    std::string page;
    EXPECT_TRUE(read_to_close(b, page));
    EXPECT_EQ(page.rfind(c.status_line, 0), 0u) << page;
    EXPECT_NE(page.find("\r\n\r\n<html>\r\n\r\n"), std::string::npos) << c.text;
    EXPECT_NE(page.find(">" + c.text + "\r\n </body>"), std::string::npos) << page;
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
  }
}

// The same server is an upstream proxy, or the host written without a port as the session's.
TEST_F(DispatchTest, FollowUpForTheSameServerTravelsOnTheOpenServerConnection) {
  write_settings("[ProxyServices]\nuseproxy=1\nproxyname=127.0.0.1\nproxyport=" + port() + "\n");
  Socket server, b;
  relay("GET http://far.test/one HTTP/1.0\r\n\r\n", "\r\n\r\n", &server, &b);
  ASSERT_TRUE(send_all(server, "HTTP/1.0 200 OK\r\n\r\nfirst part "));
  std::string got;
  ASSERT_TRUE(read_until(b, got, "first part "));
  const std::string next = "GET http://far.test/two HTTP/1.0\r\nX: 2\r\n\r\n";
  ASSERT_TRUE(send_all(b, next));
  std::string second;
  ASSERT_TRUE(read_at_least(server, second, next.size()));
  EXPECT_EQ(second, next);
  // Posted by both follow-up steps.
  EXPECT_EQ(status_count(" GET http://far.test/two HTTP/1.0"), 2);
  answer_and_finish(server, b, "and the rest");
}

TEST_F(DispatchTest, FollowUpForAnotherHostIsDispatchedAnew) {
  int other_port = 0;
  Socket other = listen_local(&other_port);
  Socket server, b;
  ASSERT_NO_FATAL_FAILURE(stream_first_reply(&server, &b));
  ASSERT_TRUE(send_all(b, "GET http://other.test:" + std::to_string(other_port) + "/two HTTP/1.0\r\n\r\n"));
  Socket second = accept_local(other);
  ASSERT_NE(second, INVALID_SOCKET);
  std::string request;
  ASSERT_TRUE(read_until(second, request, "\r\n\r\n"));
  EXPECT_EQ(request, "GET /two HTTP/1.0\r\n\r\n");
  // The first server connection was closed by the proxy.
  std::string rest;
  EXPECT_TRUE(read_to_close(server, rest));
  close_socket(server);
  answer_and_finish(second, b, "from other");
  close_socket(other);
}

// A follow-up for another host that gets no answer (not an http URL): the old server connection
// is closed for it, so the browser must stay readable, and its close must still end the session.
TEST_F(DispatchTest, AnUnansweredFollowUpForAnotherHostLeavesTheSessionToTheBrowsersClose) {
  Socket server, b;
  ASSERT_NO_FATAL_FAILURE(stream_first_reply(&server, &b));
  ASSERT_TRUE(send_all(b, "GET httpx://other.test/two HTTP/1.0\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(read_to_close(server, rest));
  close_socket(server);
  EXPECT_EQ(runtime.open_http_sessions, 1);
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

// A follow-up for the same server went on in part; the server closes without answering, so the
// part is resent and the rest the browser sends then completes it on the new connection.
TEST_F(DispatchTest, AResentFollowUpInPartIsCompletedByTheBrowsersNextBytes) {
  Socket server, b;
  ASSERT_NO_FATAL_FAILURE(stream_first_reply(&server, &b));
  ASSERT_TRUE(send_all(b, "GET http://origin.test:" + port() + "/two HTTP/1.0\r\nHo"));
  std::string part;
  ASSERT_TRUE(read_until(server, part, "\r\nHo"));
  close_socket(server);
  ASSERT_TRUE(pump_until([] { return status_has(" Retry 1 for URL"); }));
  pump_for(50);
  ASSERT_TRUE(send_all(b, "st: o\r\n\r\n"));
  Socket second = accept_local(origin_);
  ASSERT_NE(second, INVALID_SOCKET);
  std::string request;
  ASSERT_TRUE(read_until(second, request, "\r\n\r\n"));
  EXPECT_EQ(request, "GET /two HTTP/1.0\r\nHost: o\r\n\r\n");
  answer_and_finish(second, b, "HTTP/1.0 200 OK\r\n\r\nsecond");
}

}  // namespace
}  // namespace qp::testing

namespace qp::testing {
namespace {

TEST_F(DispatchTest, AShortBodyTailWhileTheReplyStreamsGoesToTheServerWithoutAPage) {
  Socket server, b;
  relay("POST http://127.0.0.1:" + port() + "/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "chunked\r\n\r\n",
        &server, &b);
  ASSERT_TRUE(send_all(server, "HTTP/1.1 100 Continue\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(read_until(b, got, "Continue\r\n\r\n"));
  ASSERT_TRUE(send_all(b, "0\r\n\r\n"));
  std::string tail;
  ASSERT_TRUE(read_until(server, tail, "0\r\n\r\n"));
  EXPECT_EQ(tail.substr(tail.size() - 5), "0\r\n\r\n");
  answer_and_finish(server, b, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace
}  // namespace qp::testing

namespace qp::testing {
namespace {

TEST_F(DispatchTest, FtpUrlsGoToTheGatewayWithTheirPathAsReceived) {
  const struct {
    std::string request, path;
  } cases[] = {
      {"GET ftp://files.test/pub/a%20b.txt HTTP/1.0\r\n\r\n", "/pub/a%20b.txt"},
      {"HEAD ftp://files.test HTTP/1.0\r\n\r\n", "/"},
  };
  for (const auto& c : cases) {
    Socket b = browser();
    ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
    HttpSession* s = first_session();
    ASSERT_TRUE(send_all(b, c.request));
    ASSERT_TRUE(pump_until([&] { return (s->session_kind & SESSION_FTP) != 0; }));
    EXPECT_STREQ(s->ftp_path.data(), c.path.c_str());
    std::string rest;
    read_to_close(b, rest);
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
  }
}

}  // namespace
}  // namespace qp::testing

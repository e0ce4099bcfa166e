// Dispatch through the real listener: what a web server or an upstream proxy on 127.0.0.1
// receives for each kind of request, and what the browser gets back.
#include <gtest/gtest.h>

#include "http_harness.h"

namespace qp::testing {
namespace {

// Adds a web server to the proxy that the base fixture runs, so a test holds both outer ends of a
// relay: the browser socket it opens and the server socket it accepts on origin_. Proxy and peers
// share one thread, and the proxy gets on with its work while a helper pumps messages, so a peer
// that waited in a blocking call would wait forever. The usual order is relay(), then
// answer_and_finish(), which closes both sockets and waits for the session to go.
class DispatchTest : public ProxyFixture {
 protected:
  // The system picks the server's port anew for each test, so URLs and settings have to be built
  // with port().
  void SetUp() override {
    ProxyFixture::SetUp();
    origin_ = listen_local(&origin_port_);
  }
  // Undoes SetUp() in reverse: the server's listener goes first, then the base part releases the
  // sessions and the proxy's listener.
  void TearDown() override {
    close_socket(origin_);
    ProxyFixture::TearDown();
  }
  std::string port() const { return std::to_string(origin_port_); }

  // Sends `request` as the browser and returns what the server received (up to `marker`).
  std::string relay(const std::string& request, const std::string& marker, Socket* server_out, Socket* browser_out) {
    // The proxy connects to the server while send_all() and accept_local() pump, which is why the
    // accept can follow the send on the same thread.
    Socket b = browser();
    EXPECT_TRUE(send_all(b, request));
    Socket server = accept_local(origin_);
    EXPECT_NE(server, INVALID_SOCKET);
    // read_until() stops at the first read that completes the marker: bytes behind it may already
    // be in the result or may still be on their way. A test that wants to prove nothing follows
    // has to pump and read once more. Both sockets pass to the caller, which must close them.
    std::string got;
    EXPECT_TRUE(read_until(server, got, marker)) << got;
    *server_out = server;
    *browser_out = b;
    return got;
  }

  // The server answers and closes; the browser gets the answer and then its connection closes.
  void answer_and_finish(Socket server, Socket b, const std::string& reply) {
    // The server closes before the browser reads, because a reply without a length has no other
    // end. Reading to the close and comparing the whole text also catches anything the proxy might
    // add before or after the reply.
    EXPECT_TRUE(send_all(server, reply));
    close_socket(server);
    std::string got;
    EXPECT_TRUE(read_to_close(b, got));
    EXPECT_EQ(got, reply);
    close_socket(b);
    // Several tests take first_session() as their own, so a session left from one round would be
    // mistaken for that of the next.
    EXPECT_TRUE(sessions_back_to_zero());
  }

  // A first GET whose reply has begun to stream to the browser (protocol state 3).
  void stream_first_reply(Socket* server, Socket* b) {
    relay("GET http://origin.test:" + port() + "/one HTTP/1.0\r\n\r\n", "\r\n\r\n", server, b);
    ASSERT_TRUE(send_all(*server, "HTTP/1.0 200 OK\r\n\r\npartial"));
    std::string got;
    ASSERT_TRUE(read_until(*b, got, "partial"));
  }

  // Open from SetUp() to TearDown(); the sockets accepted from it belong to the test.
  Socket origin_ = INVALID_SOCKET;
  int origin_port_ = 0;
};

// Each case pairs the bytes the browser sends with the exact bytes the server must receive. Host
// comes right after the request line, Via is the last header and carries the version of the
// request, and the method keeps its case. A URL without a path gets one: nothing after the port
// becomes "/", and "?q" becomes "/?q".
TEST_F(DispatchTest, DirectRequestsGetThePathTheHostOfTheUrlAndNoHopHeaders) {
  const std::string p = port();
  const struct {
    std::string request, expected;
  } cases[] = {
      {"GET http://127.0.0.1:" + p + "/dir/file?q=%41 HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nX-Custom: a  b\r\nAccept: */*\r\n\r\n",
       "GET /dir/file?q=%41 HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Custom: a  b\r\nAccept: */*\r\n" + via() + "\r\n"},
      // An HTTP/1.0 request without a Host gets the URL's.
      {"GET http://origin.test:" + p + "/ HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
       "GET / HTTP/1.0\r\nHost: origin.test:" + p + "\r\nUser-Agent: t\r\n" + via("1.0") + "\r\n"},
      {"HEAD http://origin.test:" + p + "/h HTTP/1.0\r\n\r\n", "HEAD /h HTTP/1.0\r\nHost: origin.test:" + p + "\r\n" + via("1.0") + "\r\n"},
      {"GET http://origin.test:" + p + " HTTP/1.0\r\nA: b\r\n\r\n", "GET / HTTP/1.0\r\nHost: origin.test:" + p + "\r\nA: b\r\n" + via("1.0") + "\r\n"},
      {"GET http://origin.test:" + p + "?q HTTP/1.0\r\n\r\n", "GET /?q HTTP/1.0\r\nHost: origin.test:" + p + "\r\n" + via("1.0") + "\r\n"},
      {"get https://127.0.0.1:" + p + "/s HTTP/1.0\r\n\r\n", "get /s HTTP/1.0\r\nHost: 127.0.0.1:" + p + "\r\n" + via("1.0") + "\r\n"},
      {"POST http://127.0.0.1:" + p + "/form HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world",
       "POST /form HTTP/1.0\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 11\r\n" + via("1.0") + "\r\nhello world"},
      // Another host in the Host header, the proxy's own headers and those Connection names:
      // the server sees none of them (the user name and password of the URL neither).
      {"GET http://bob:pw@origin.test:" + p + "/v HTTP/1.1\r\nHost: b.test\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
       "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: 300\r\nX-Hop: 1\r\n"
       "TE: trailers\r\nX-End: 2\r\n\r\n",
       "GET /v HTTP/1.1\r\nHost: origin.test:" + p + "\r\nX-End: 2\r\n" + via() + "\r\n"},
      // A folded header goes or stays with the line it continues.
      {"GET http://origin.test:" + p + "/f HTTP/1.1\r\nProxy-Authorization: Basic\r\n c2VjcmV0\r\nX-Fold: a\r\n b\r\n\r\n",
       "GET /f HTTP/1.1\r\nHost: origin.test:" + p + "\r\nX-Fold: a\r\n b\r\n" + via() + "\r\n"},
  };
  for (const auto& c : cases) {
    Socket server, b;
    // The marker is the last four characters of the expected text: the empty line for a request
    // without a body, "orld" for the POST, whose body would otherwise still be missing when the
    // read stops.
    std::string got = relay(c.request, c.expected.substr(c.expected.size() - 4), &server, &b);
    // Nothing more than the rewritten request arrives.
    pump_for(20);
    // A wanted length of 0 is met at once, so this is a single read that appends whatever came
    // during the pumping, and adds nothing if nothing came.
    read_at_least(server, got, 0);
    EXPECT_EQ(got, c.expected);
    // A reply to HEAD ends with its head even though it states a length of 2, so the server sends
    // no "ok" there.
    bool head = c.request.rfind("HEAD", 0) == 0;
    answer_and_finish(server, b, head ? "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n"
                                      : "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  // status_has() compares whole lines: a leading space, then the request line with the URL as the
  // browser wrote it, not the shortened form sent to the server.
  EXPECT_TRUE(status_has(" GET http://origin.test:" + p + "/ HTTP/1.0"));
  EXPECT_TRUE(status_has(" POST http://127.0.0.1:" + p + "/form HTTP/1.0"));
}

// Posted means shown in the status list. The picture requests are relayed and answered like the
// others; what differs is the missing line.
TEST_F(DispatchTest, AnImageRequestIsNotPostedButAPostAlwaysIs) {
  const std::string p = port();
  Socket server, b;
  // A picture: ".gif", ".jpg" or ".bmp" in any case, then a space, "?" or "%".
  const struct {
    const char* path;
    bool picture;
  } cases[] = {
      {"/pic.GIF", true},       {"/a/b.jpg?w=10", true}, {"/x.BmP%20y", true}, {"/x.JpG", true},
      {"/x.gif.html", false},   {"/pic.gifs", false},    {"/pic.png", false},  {"/pic.jp", false},
      {"/a.b.c/pic.gif", true}, {"/pic.", false},        {"/gif", false},
  };
  // The status list is not cleared between rounds. That does no harm because the paths all differ,
  // so a line from an earlier round cannot match a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string line = "GET http://origin.test:" + p + c.path + " HTTP/1.0";
    relay(line + "\r\n\r\n", "\r\n\r\n", &server, &b);
    answer_and_finish(server, b, "HTTP/1.0 200 OK\r\n\r\nGIF89a");
    EXPECT_EQ(status_has(" " + line), !c.picture);
  }
  // The same ".gif" path that is left out for a GET is listed for a POST.
  relay("POST http://origin.test:" + p + "/pic.gif HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", "x", &server, &b);
  answer_and_finish(server, b, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(status_has(" POST http://origin.test:" + p + "/pic.gif HTTP/1.0"));
}

// The cut falls inside a header name, "Content-Le" and "ngth: 4", so the length can be found only
// after both blocks have been joined.
TEST_F(DispatchTest, ARequestInSeveralBlocksIsForwardedWhole) {
  const std::string p = port();
  Socket b = browser();
  ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
  ASSERT_TRUE(send_all(b, "POST http://127.0.0.1:" + p + "/f HTTP/1.0\r\nContent-Le"));
  // Without this wait the two sends could reach the proxy as one block, and the test would pass
  // without ever joining anything.
  ASSERT_TRUE(pump_until([] { return first_session()->request_length > 0; }));
  ASSERT_TRUE(send_all(b, "ngth: 4\r\n\r\nabcd"));
  Socket server = accept_local(origin_);
  std::string got;
  const std::string expected = "POST /f HTTP/1.0\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 4\r\n" + via("1.0") + "\r\nabcd";
  ASSERT_TRUE(read_at_least(server, got, expected.size()));
  // Once the expected count is in, a further read shows that no byte is sent twice or left
  // trailing.
  pump_for(20);
  read_at_least(server, got, 0);
  EXPECT_EQ(got, expected);
  answer_and_finish(server, b, "HTTP/1.0 204 No Content\r\n\r\n");
}

// The request again comes in two blocks, so what is sent the second time must be the joined
// request and not just the last block received.
TEST_F(DispatchTest, AServerThatClosesWithoutAnsweringGetsTheWholeRequestAgain) {
  const std::string p = port();
  Socket b = browser();
  ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
  ASSERT_TRUE(send_all(b, "GET http://127.0.0.1:" + p + "/x HTTP/1.0\r\nHo"));
  ASSERT_TRUE(pump_until([] { return first_session()->request_length > 0; }));
  ASSERT_TRUE(send_all(b, "st: h\r\n\r\n"));
  const std::string expected = "GET /x HTTP/1.0\r\nHost: 127.0.0.1:" + p + "\r\n" + via("1.0") + "\r\n";
  Socket first = accept_local(origin_);
  std::string got;
  ASSERT_TRUE(read_at_least(first, got, expected.size()));
  EXPECT_EQ(got, expected);
  // Not a byte of a reply has been sent at this point, which is what makes the proxy try again
  // instead of ending the browser's connection.
  close_socket(first);
  Socket second = accept_local(origin_);
  ASSERT_NE(second, INVALID_SOCKET);
  // Emptied so that the comparison covers the second connection alone; otherwise the first copy
  // would already satisfy the length.
  got.clear();
  ASSERT_TRUE(read_at_least(second, got, expected.size()));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(status_has(" Retry 1 for URL"));
  answer_and_finish(second, b, "HTTP/1.0 200 OK\r\n\r\nfine");
}

TEST_F(DispatchTest, UpstreamProxyGetsTheRequestAsWrittenAndOnlyTheHostOfAFullUrl) {
  write_settings("[ProxyServices]\nuseproxy=1\nproxyname=HTTP://127.0.0.1/some/path\nproxyport=" + port() + "\n");
  // Each as written, with this proxy's Via line before its empty line.
  const struct {
    std::string request, expected;
  } cases[] = {
      {"GET http://far.away.test/x?y HTTP/1.1\r\nHost: far.away.test\r\n\r\n",
       "GET http://far.away.test/x?y HTTP/1.1\r\nHost: far.away.test\r\n" + via() + "\r\n"},
      {"HEAD ftp://files.test/pub/ HTTP/1.0\r\n\r\n", "HEAD ftp://files.test/pub/ HTTP/1.0\r\n" + via("1.0") + "\r\n"},
      {"POST http://far.away.test/f HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
       "POST http://far.away.test/f HTTP/1.0\r\nContent-Length: 3\r\n" + via("1.0") + "\r\nabc"},
      {"CONNECT far.away.test:443 HTTP/1.1\r\nHost: far.away.test:443\r\n\r\n",
       "CONNECT far.away.test:443 HTTP/1.1\r\nHost: far.away.test:443\r\n" + via() + "\r\n"},
      // Bare line feeds stay bare.
      {"GET http://far.away.test/lf HTTP/1.1\nX-A: 1\n\n",
       "GET http://far.away.test/lf HTTP/1.1\nX-A: 1\nVia: 1.1 " + std::string(own_via_pseudonym()) + "\n\n"},
  };
  for (const auto& [request, expected] : cases) {
    Socket server, b;
    // Three characters serve both kinds of line end: "\n\r\n" closes a head with CRLF, while the
    // bare form ends in the last letter of the pseudonym and "\n\n". For the POST they are its
    // body, "abc".
    std::string got = relay(request, expected.substr(expected.size() - 3), &server, &b);
    pump_for(20);
    read_at_least(server, got, 0);
    EXPECT_EQ(got, expected);
    // This holds for CONNECT too: with an upstream proxy the browser gets the upstream's answer
    // and none made here.
    answer_and_finish(server, b, request.rfind("HEAD", 0) == 0 ? "HTTP/1.0 200 OK\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\nvia");
  }
}

// Without an upstream proxy, CONNECT is answered here once the server is reached. The server has
// sent nothing when the reply is read, so the reply can only come from the proxy.
TEST_F(DispatchTest, ConnectOpensATunnelAnsweredByTheProxy) {
  Socket b = browser();
  ASSERT_TRUE(send_all(b, "CONNECT 127.0.0.1:" + port() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  Socket server = accept_local(origin_);
  ASSERT_NE(server, INVALID_SOCKET);
  std::string reply;
  // 19 is the full length of the reply: 15 characters of status line and two line ends of 2 bytes
  // each.
  ASSERT_TRUE(read_at_least(b, reply, 19));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n");
  // Both directions, binary bytes included; the CONNECT itself never reaches the server.
  std::string up(70000, '\0');
  // As 7 is odd, every run of 256 bytes holds each byte value once, zero, CR and LF among them.
  // With 70000 bytes the data is also larger than the 65536-byte buffer of the reading helper.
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
  // The end of one side must end the tunnel: the browser sees its connection close although it has
  // not closed anything itself.
  close_socket(server);
  std::string rest;
  EXPECT_TRUE(read_to_close(b, rest));
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(DispatchTest, ARequestThatCanNeverBeProxiedGetsTheBadRequestPage) {
  // The entries with zero bytes are built as std::string, by joining or with an explicit length,
  // because a plain literal would be cut at its first zero.
  const std::string requests[] = {
      "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n",  // sent as if to a web server
      "GET httpx://other.test/two HTTP/1.0\r\n\r\n",   // no scheme a web server speaks
      "GET http://origin.test:94017/ HTTP/1.0\r\n\r\n",  // a port that would wrap to 28481
      "CONNECT origin.test:94017 HTTP/1.0\r\n\r\n",
      "POST http://origin.test/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      std::string("GET http://origin.test/ HTTP/1.0\r\nX: a") + '\0' + "b\r\n\r\n",
      // The request line alone decides: the page comes before any header.
      "GET / HTTP/1.1\r\n",
      std::string("\0\0\0\0\r\n", 6),
  };
  for (const auto& request : requests) {
    Socket b = browser();
    ASSERT_TRUE(send_all(b, request));
    std::string page;
    EXPECT_TRUE(read_to_close(b, page)) << request;
    // rfind() with position 0 tests for a prefix. The page is HTTP/1.0 whatever version the
    // request named.
    EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << request << page;
    EXPECT_NE(page.find(">Bad request\r\n </body>"), std::string::npos) << page;
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
  }
  EXPECT_EQ(accept_socket(origin_, nullptr), INVALID_SOCKET);
}

// One failure for each stage: a name the hosts file does not list, a port without a listener, and
// a method that is refused although its host would resolve.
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
    // The ">" before the text and the line end behind it pin the whole message, so a longer text
    // that merely contains it would fail.
    EXPECT_NE(page.find(">" + c.text + "\r\n </body>"), std::string::npos) << page;
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
  }
}

// After a complete reply the next request travels on the server connection the reply left
// open, when it goes to the same server: directly, or through the upstream proxy.
TEST_F(DispatchTest, TheNextRequestAfterACompleteReplyTakesTheKeptServerConnection) {
  for (bool upstream : {false, true}) {
    SCOPED_TRACE(upstream);
    // Rewritten in each round, so the proxy has to change from direct to upstream between two
    // browser connections.
    write_settings(upstream ? "[ProxyServices]\nuseproxy=1\nproxyname=127.0.0.1\nproxyport=" + port() + "\n" : "");
    std::string base = upstream ? "http://far.test" : "http://origin.test:" + port();
    Socket server, b;
    relay("GET " + base + "/one HTTP/1.1\r\n\r\n", "\r\n\r\n", &server, &b);
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    ASSERT_TRUE(send_all(server, first));
    std::string got;
    // The reply must be complete at the browser before the next request goes out. Its
    // Content-Length of 5 is what tells the proxy that the reply is over while the server
    // connection stays open.
    ASSERT_TRUE(read_at_least(b, got, first.size()));
    EXPECT_EQ(got, first);
    ASSERT_TRUE(send_all(b, "GET " + base + "/two HTTP/1.1\r\nX: 2\r\n\r\n"));
    std::string second;
    ASSERT_TRUE(read_until(server, second, "\r\n\r\n"));
    // "GET " takes four characters, so the search from 4 finds the space behind the target and the
    // comparison covers method and target alone.
    EXPECT_EQ(second.substr(0, second.find(' ', 4)), upstream ? "GET " + base + "/two" : "GET /two");
    EXPECT_EQ(accept_socket(origin_, nullptr), INVALID_SOCKET);  // no second connection
    answer_and_finish(server, b, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
  }
}

TEST_F(DispatchTest, TheNextRequestForAnotherHostGetsAConnectionOfItsOwn) {
  int other_port = 0;
  Socket other = listen_local(&other_port);
  Socket server, b;
  relay("GET http://origin.test:" + port() + "/one HTTP/1.1\r\n\r\n", "\r\n\r\n", &server, &b);
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  ASSERT_TRUE(send_all(server, first));
  std::string got;
  ASSERT_TRUE(read_at_least(b, got, first.size()));
  ASSERT_TRUE(send_all(b, "GET http://other.test:" + std::to_string(other_port) + "/two HTTP/1.0\r\n\r\n"));
  Socket second = accept_local(other);
  ASSERT_NE(second, INVALID_SOCKET);
  std::string request;
  ASSERT_TRUE(read_until(second, request, "\r\n\r\n"));
  EXPECT_EQ(request, "GET /two HTTP/1.0\r\nHost: other.test:" + std::to_string(other_port) + "\r\n" + via("1.0") + "\r\n");
  // The first server connection was closed by the proxy, with nothing more on it.
  std::string rest;
  EXPECT_TRUE(read_to_close(server, rest));
  EXPECT_EQ(rest, "");
  close_socket(server);
  answer_and_finish(second, b, "HTTP/1.0 200 OK\r\n\r\nfrom other");
  // This listener is local to the test, so TearDown() does not close it.
  close_socket(other);
}

// The server closes the kept connection just as the next GET goes on it: the GET goes again
// on a fresh connection and its answer reaches the browser; the browser never notices.
TEST_F(DispatchTest, AGetOnAKeptConnectionTheServerDropsGoesAgainOnAFreshOne) {
  Socket server, b;
  relay("GET http://origin.test:" + port() + "/one HTTP/1.1\r\n\r\n", "\r\n\r\n", &server, &b);
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  ASSERT_TRUE(send_all(server, first));
  std::string got;
  ASSERT_TRUE(read_at_least(b, got, first.size()));
  ASSERT_TRUE(send_all(b, "GET http://origin.test:" + port() + "/two HTTP/1.1\r\n\r\n"));
  std::string request;
  // The close comes only after the request has been read, so the GET has certainly gone out on the
  // kept connection and a fresh one can only mean a repeat.
  ASSERT_TRUE(read_until(server, request, "\r\n\r\n"));
  close_socket(server);
  Socket again = accept_local(origin_);
  ASSERT_NE(again, INVALID_SOCKET);
  std::string resent;
  ASSERT_TRUE(read_until(again, resent, "\r\n\r\n"));
  EXPECT_EQ(resent, request);
  EXPECT_TRUE(status_has(" Retry 1 for URL"));
  answer_and_finish(again, b, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
}

}  // namespace
}  // namespace qp::testing

namespace qp::testing {
namespace {

TEST_F(DispatchTest, AShortBodyTailWhileTheReplyStreamsGoesToTheServerWithoutAPage) {
  Socket server, b;
  // Only the head has been sent here, so the chunked body is still owed. The marker is the Via
  // line with the empty line behind it, the end of the rewritten head.
  relay("POST http://127.0.0.1:" + port() + "/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", via() + "\r\n",
        &server, &b);
  // The interim reply reaches the browser, so a reply is already streaming when the rest of the
  // body arrives.
  ASSERT_TRUE(send_all(server, "HTTP/1.1 100 Continue\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(read_until(b, got, "Continue\r\n\r\n"));
  // These five bytes are the last chunk and hold no request line. Read as a new request, they
  // would earn the Bad request page; the exact comparison in answer_and_finish() would show it.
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
    // Taken before the request is sent, so that the session can be watched while it works on it.
    HttpSession* s = first_session();
    ASSERT_TRUE(send_all(b, c.request));
    ASSERT_TRUE(pump_until([&] { return (s->session_kind & SESSION_FTP) != 0; }));
    // The "%20" is not decoded, and a URL that ends after its host gives "/".
    EXPECT_STREQ(s->ftp_path.data(), c.path.c_str());
    std::string rest;
    // What the browser gets is left unchecked; reading to the close just lets the session finish
    // before the next round.
    read_to_close(b, rest);
    close_socket(b);
    EXPECT_TRUE(sessions_back_to_zero());
  }
}

}  // namespace
}  // namespace qp::testing

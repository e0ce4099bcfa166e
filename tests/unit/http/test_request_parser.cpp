// Request parsing on a real session of the listener: collecting a head up to its empty line,
// judging the request line, decoding and tokens, and the authority of a URL.
#include <gtest/gtest.h>

#include "http/request_parser.h"
#include "http_harness.h"

namespace qp::testing {
namespace {

class ParseTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    browser_ = browser();
    ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
    session_ = first_session();
  }
  void TearDown() override {
    close_socket(browser_);
    ProxyFixture::TearDown();
  }
  int collect(const std::string& bytes) {
    return collect_request(session_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // A whole head in one block, then its method.
  int parse(const std::string& head) {
    session_->request_length = 0;
    EXPECT_EQ(collect(head), static_cast<int>(head.size())) << head;
    return parse_request(slots_, session_);
  }
  std::string slot(int i) const { return slots_[static_cast<std::size_t>(i)].data(); }

  Socket browser_ = INVALID_SOCKET;
  HttpSession* session_ = nullptr;
  TokenSlots slots_;
};

struct ParseCase {
  const char* request;
  int method;
  const char* slots[4];
};

TEST_F(ParseTest, CompleteHeadsGiveTheirMethodAndTokens) {
  const ParseCase cases[] = {
      {"GET http://host/ HTTP/1.0\r\n\r\n", 1, {"http:", "host", "HTTP", "1.0"}},
      {"gEt http://host:8080/a/b HTTP/1.1\r\nHost: x\r\n\r\n", 1, {"http:", "host:8080", "a", "b"}},
      {"HEAD https://h.test/x HTTP/1.0\r\n\r\n", 3, {"https:", "h.test", "x", "HTTP"}},
      {"CONNECT secure.test:443 HTTP/1.1\r\n\r\n", 4, {"secure.test:443", "HTTP", "1.1", ""}},
      {"POST ftp://f.test/pub HTTP/1.0\r\n\r\n", 2, {"ftp:", "f.test", "pub", "HTTP"}},
      // Percent escapes are decoded before the split: %41 is A, %2F a separator, %G1 the byte 1.
      {"GET http://h/%41%2Fz HTTP/1.0\r\n\r\n", 1, {"http:", "h", "A", "z"}},
      {"GET http://h/x%G1y HTTP/1.0\r\n\r\n", 1, {"http:", "h", "x\x01y", "HTTP"}},
      // A bare LF ends a line as CR LF does.
      {"GET http://lf.test/p HTTP/1.1\nHost: lf.test\n\n", 1, {"http:", "lf.test", "p", "HTTP"}},
      {"PUT http://h/ HTTP/1.0\r\n\r\n", 0, {"http:", "h", "HTTP", "1.0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.request), c.method) << c.request;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slot(i), c.slots[i]) << c.request << " slot " << i;
    EXPECT_EQ(session_->request_length, 0) << c.request;
  }
}

TEST_F(ParseTest, AHeadIsCompleteOnlyAtItsEmptyLine) {
  const char* incomplete[] = {"G", "GET", "GET http://h/ HTTP/1.0", "GET http://h/ HTTP/1.0\r\n",
                              "GET http://h/ HTTP/1.0\r\nHost: h\r\n", "GET http://h/ HTTP/1.0\r\nHost: h\r\n\r"};
  for (const char* c : incomplete) {
    session_->request_length = 0;
    EXPECT_EQ(collect(c), 0) << c;
    EXPECT_EQ(session_->request_length, static_cast<int>(std::strlen(c))) << c;
  }
  session_->request_length = 0;
  EXPECT_EQ(collect(""), 0);
  EXPECT_EQ(session_->request_length, 0);
  // Nothing past the empty line is taken into the head, whatever it looks like.
  session_->request_length = 0;
  const std::string head = "POST http://h/f HTTP/1.0\r\nContent-Length: 20\r\n\r\n";
  EXPECT_EQ(collect(head + "GET http://other/ HTTP/1.0\r\n\r\n"), static_cast<int>(head.size()));
  EXPECT_EQ(std::string(session_->request_text.data()), head);
}

TEST_F(ParseTest, OneByteAtATimeGivesTheSameAsOneBlock) {
  for (const std::string request : {"GET http://origin.test:81/p/q HTTP/1.0\r\nA: b\r\n\r\n",
                                    "GET http://origin.test:81/p/q HTTP/1.0\nA: b\n\r\n"}) {
    ASSERT_EQ(parse(request), 1);
    TokenSlots whole = slots_;
    session_->request_length = 0;
    for (std::size_t i = 0; i + 1 < request.size(); ++i) ASSERT_EQ(collect(request.substr(i, 1)), 0) << "byte " << i;
    EXPECT_EQ(std::string(session_->request_text.data()), request.substr(0, request.size() - 1));
    ASSERT_EQ(collect(request.substr(request.size() - 1)), static_cast<int>(request.size()));
    ASSERT_EQ(parse_request(slots_, session_), 1);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_STREQ(slots_[i].data(), whole[i].data());
  }
}

// What a proxy can take (the method id), an unknown command (0) or a bad request (-2).
TEST_F(ParseTest, TheRequestLineIsJudgedByItsForm) {
  const struct {
    const char* line;
    int verdict;
  } cases[] = {
      {"GET http://h/ HTTP/1.1", METHOD_GET},
      {"post https://h:8443/f?x HTTP/1.0", METHOD_POST},
      {"HEAD ftp://user:pw@files.test/pub HTTP/1.0", METHOD_HEAD},
      {"CONNECT h.test:443 HTTP/1.1", METHOD_CONNECT},
      {"GET http://h:65535/ HTTP/1.1", METHOD_GET},
      {"GET http://h:/ HTTP/1.1", METHOD_GET},  // an empty port is the scheme's
      {"PUT http://h/ HTTP/1.1", METHOD_UNKNOWN},
      {"OPTIONS * HTTP/1.1", METHOD_UNKNOWN},
      {"bad", METHOD_UNKNOWN},
      // Never a proxy request: the origin form, no version, garbage, control bytes.
      {"GET / HTTP/1.1", REQUEST_BAD},
      {"GET /index.html HTTP/1.0", REQUEST_BAD},
      {"GET http://h/", REQUEST_BAD},
      {"GET http://h/ HTTP/1.1 extra", REQUEST_BAD},
      {"GET  http://h/ HTTP/1.1", REQUEST_BAD},
      {"\xff\xfe garbage", REQUEST_BAD},
      {"GET http://h/\x01 HTTP/1.1", REQUEST_BAD},
      {"GET :// HTTP/1.1", REQUEST_BAD},
      {"CONNECT h.test HTTP/1.1", REQUEST_BAD},
      {"CONNECT http://h.test:443/ HTTP/1.1", REQUEST_BAD},
      // Ports outside 1 to 65,535 (no wrapping), and ports that are no number.
      {"GET http://h:94017/ HTTP/1.1", REQUEST_BAD},
      {"GET http://h:65536/ HTTP/1.1", REQUEST_BAD},
      {"GET http://h:0/ HTTP/1.1", REQUEST_BAD},
      {"GET http://h:8o/ HTTP/1.1", REQUEST_BAD},
      {"CONNECT h.test:94017 HTTP/1.1", REQUEST_BAD},
      {"CONNECT h.test:0 HTTP/1.1", REQUEST_BAD},
  };
  for (const auto& c : cases) {
    session_->request_length = 0;
    std::string line = std::string(c.line) + "\r\n";
    collect(line);
    EXPECT_EQ(request_line_verdict(session_), c.verdict) << c.line;
  }
}

TEST(Authority, TheHostFollowsTheLastAtAndTheCredentialsAreLeftOut) {
  const struct {
    const char* token;
    const char* authority;
    const char* host;
    int port;
  } cases[] = {
      {"a:1@b:2", "b:2", "b", 2},
      {"bob:pw@host", "host", "host", 80},
      {"x@y@z.test:8080", "z.test:8080", "z.test", 8080},
      {"host?q=@evil", "host", "host", 80},
      {"host#f@evil", "host", "host", 80},
      {"plain.test", "plain.test", "plain.test", 80},
      {"[::1]:81", "[::1]:81", "[::1]", 81},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority_of(c.token), c.authority) << c.token;
    std::string host;
    int port = 0;
    EXPECT_TRUE(split_authority(c.token, host, port, 80)) << c.token;
    EXPECT_EQ(host, c.host) << c.token;
    EXPECT_EQ(port, c.port) << c.token;
  }
  std::string host;
  int port = 0;
  EXPECT_FALSE(split_authority("h:94017", host, port, 80));
  EXPECT_FALSE(split_authority("h:-1", host, port, 80));
}

TEST_F(ParseTest, AHeadOf32768BytesOrMoreIsAStackOverflow) {
  session_->request_length = 0;
  ASSERT_EQ(collect(std::string(32766, 'A')), 0);
  EXPECT_EQ(session_->request_length, 32766);
  ASSERT_EQ(collect("A"), -1);  // the request text is full and no empty line came
  EXPECT_EQ(session_->in_use, 0);  // closed
  std::string page;
  ASSERT_TRUE(read_to_close(browser_, page));
  EXPECT_EQ(page.rfind("HTTP/1.0 431 Request Header Fields Too Large\r\n", 0), 0u);
  EXPECT_NE(page.find("Stack overflow\r\n "), std::string::npos);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(ParseTest, TheSessionsMethodIsTheFirstWordOfItsRequest) {
  const struct {
    const char* head;
    int method;
  } cases[] = {{"CONNECT h:443 HTTP/1.1\r\n\r\n", METHOD_CONNECT},
               {"post http://h/ HTTP/1.1\r\n\r\n", METHOD_POST},
               {"DELETE http://h/ HTTP/1.1\r\n\r\n", METHOD_UNKNOWN}};
  for (const auto& c : cases) {
    parse(c.head);
    EXPECT_EQ(session_request_method(session_), c.method) << c.head;
  }
}

}  // namespace
}  // namespace qp::testing

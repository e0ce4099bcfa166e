// Request parsing on a real session of the listener: collection, completion, decoding, tokens.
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
  int parse(const std::string& bytes) {
    std::string copy = bytes + '\xAA';  // room for the zero byte parsing puts after the data
    return parse_request(slots_, session_, copy.data(), static_cast<int>(bytes.size()), &collected_);
  }
  std::string slot(int i) const { return slots_[static_cast<std::size_t>(i)].data(); }

  Socket browser_ = INVALID_SOCKET;
  HttpSession* session_ = nullptr;
  TokenSlots slots_;
  int collected_ = 0;
};

struct ParseCase {
  const char* request;
  int method;
  const char* slots[4];
};

TEST_F(ParseTest, CompleteRequestsGiveTheirMethodAndTokens) {
  const ParseCase cases[] = {
      {"GET http://host/ HTTP/1.0\r\n\r\n", 1, {"http:", "host", "HTTP", "1.0"}},
      {"gEt http://host:8080/a/b HTTP/1.1\r\nHost: x\r\n\r\n", 1, {"http:", "host:8080", "a", "b"}},
      {"HEAD https://h.test/x HTTP/1.0\r\n\r\n", 3, {"https:", "h.test", "x", "HTTP"}},
      {"CONNECT secure.test:443 HTTP/1.1\r\n\r\n", 4, {"secure.test:443", "HTTP", "1.1", ""}},
      {"POST ftp://f.test/pub HTTP/1.0\r\n", 2, {"ftp:", "f.test", "pub", "HTTP"}},
      // Percent escapes are decoded before the split: %41 is A, %2F a separator, %G1 the byte 1.
      {"GET http://h/%41%2Fz HTTP/1.0\r\n", 1, {"http:", "h", "A", "z"}},
      {"GET http://h/x%G1y HTTP/1.0\r\n", 1, {"http:", "h", "x\x01y", "HTTP"}},
      {"  \t/GET\r\n", 1, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    session_->request_length = 0;
    EXPECT_EQ(parse(c.request), c.method) << c.request;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slot(i), c.slots[i]) << c.request << " slot " << i;
    EXPECT_EQ(session_->request_length, 0) << c.request;
    EXPECT_EQ(collected_, static_cast<int>(std::strlen(c.request))) << c.request;
  }
}

TEST_F(ParseTest, IncompleteRequestsWaitForMoreBytes) {
  const char* cases[] = {"G", "GET", "GET http://h/ HTTP/1.0", "GET http://h/ HTTP/1.0\r\nHost: h"};
  for (const char* c : cases) {
    session_->request_length = 0;
    EXPECT_EQ(parse(c), REQUEST_INCOMPLETE) << c;
    EXPECT_EQ(session_->request_length, static_cast<int>(std::strlen(c))) << c;
  }
  session_->request_length = 0;
  EXPECT_EQ(parse(""), REQUEST_INCOMPLETE);
  EXPECT_EQ(session_->request_length, 0);
}

TEST_F(ParseTest, OneByteAtATimeGivesTheSameAsOneBlock) {
  const std::string request = "GET http://origin.test:81/p/q HTTP/1.0\r\n";
  session_->request_length = 0;
  ASSERT_EQ(parse(request), 1);
  TokenSlots whole = slots_;
  session_->request_length = 0;
  for (std::size_t i = 0; i + 1 < request.size(); ++i)
    ASSERT_EQ(parse(request.substr(i, 1)), REQUEST_INCOMPLETE) << "byte " << i;
  EXPECT_EQ(std::string(session_->request_text.data()), request.substr(0, request.size() - 1));
  ASSERT_EQ(parse(request.substr(request.size() - 1)), 1);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_STREQ(slots_[i].data(), whole[i].data());
  EXPECT_EQ(collected_, static_cast<int>(request.size()));
}

TEST_F(ParseTest, PostBodyDecidesCompletion) {
  // The whole body in the block: complete, with a line end appended after it.
  session_->request_length = 0;
  ASSERT_EQ(parse("POST http://h/f HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde"), 2);
  EXPECT_STREQ(session_->request_text.data(), "POST http://h/f HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde\r\n");
  EXPECT_EQ(collected_, 52);
  // Part of the body: complete as far as it came, nothing appended.
  session_->request_length = 0;
  ASSERT_EQ(parse("POST http://h/f HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"), 2);
  EXPECT_STREQ(session_->request_text.data(), "POST http://h/f HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
  // No empty line yet: incomplete even with a Content-Length.
  session_->request_length = 0;
  EXPECT_EQ(parse("POST http://h/f HTTP/1.0\r\nContent-Length: 10\r\nX"), REQUEST_INCOMPLETE);
  // Collected over two blocks: the whole request counts.
  session_->request_length = 0;
  ASSERT_EQ(parse("POST http://h/f HTTP/1.0\r\nContent-Le"), REQUEST_INCOMPLETE);
  ASSERT_EQ(parse("ngth: 4\r\n\r\nabcd"), 2);
  EXPECT_EQ(collected_, 51);
  EXPECT_STREQ(session_->request_text.data(), "POST http://h/f HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd\r\n");
}

TEST_F(ParseTest, UnknownMethodsGetTheUnknownCommandPage) {
  const char* cases[] = {"PUT http://h/ HTTP/1.0\r\n", "OPTIONS * HTTP/1.1\r\n", "bad\r\n"};
  for (const char* c : cases) {
    session_->request_length = 0;
    EXPECT_EQ(parse(c), METHOD_UNKNOWN) << c;
  }
  // Three pages, each with the text.
  std::string pages;
  ASSERT_TRUE(pump_until([&] {
    char buffer[8192];
    int n = recv_socket(browser_, buffer, sizeof buffer);
    if (n > 0) pages.append(buffer, static_cast<std::size_t>(n));
    std::size_t count = 0;
    for (std::size_t at = pages.find("</html>\r\n"); at != std::string::npos; at = pages.find("</html>\r\n", at + 1)) ++count;
    return count == 3;
  }));
  EXPECT_EQ(pages.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u);
  std::size_t texts = 0;
  for (std::size_t at = pages.find("Unknown command\r\n "); at != std::string::npos; at = pages.find("Unknown command\r\n ", at + 1)) ++texts;
  EXPECT_EQ(texts, 3u);
  // The follow-up rewrite asks for no second page.
  session_->request_length = 0;
  std::string copy = "bad\r\n";
  EXPECT_EQ(parse_request(slots_, session_, copy.data(), 5, nullptr, false), METHOD_UNKNOWN);
  pump_for(20);
  char rest[64];
  int n = recv_socket(browser_, rest, sizeof rest);
  EXPECT_TRUE(n < 0 && last_error() == WSAEWOULDBLOCK) << n;
}

TEST_F(ParseTest, ZeroBytesAreNotCollected) {
  session_->request_length = 0;
  EXPECT_EQ(parse(std::string("\0\0\0\0\0\0", 6)), REQUEST_INCOMPLETE);
  EXPECT_EQ(session_->request_length, 0);
}

TEST_F(ParseTest, A32768ByteRequestIsAStackOverflow) {
  session_->request_length = 0;
  ASSERT_EQ(parse(std::string(32767, 'A')), REQUEST_INCOMPLETE);
  EXPECT_EQ(session_->request_length, 32767);
  ASSERT_EQ(parse("A"), REQUEST_INCOMPLETE);
  EXPECT_EQ(session_->in_use, 0);  // closed
  std::string page;
  ASSERT_TRUE(read_to_close(browser_, page));
  EXPECT_NE(page.find("Stack overflow\r\n "), std::string::npos);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST(ContentLengthOf, ReadsOnlyTheFourSpellingsWithALineEnd) {
  const struct {
    const char* text;
    long value;
  } cases[] = {
      {"POST / HTTP/1.0\r\nContent-Length: 12\r\n\r\n", 12},
      {"x\ncontent-length:7\n", 7},
      {"x\nContent-length: 3\r\n", 3},
      {"x\nCONTENT-LENGTH:  42abc\r\n", 42},
      {"x\nContent-Length: 12", 0},          // no line end after it
      {"x\nContent-Length: x\r\n", 0},        // no digit on its line
      {"x\nContent-Length: \r\n5\r\n", 0},    // the digit is on the next line
      {"x\nCoNtEnT-LeNgTh: 5\r\n", 0},        // a spelling not searched for
      {"Content-Length: 5\r\n", 0},           // needs the line feed before it
      {"x\nContent-Length: 0\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length_of(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace qp::testing

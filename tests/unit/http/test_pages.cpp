// The error and message pages, byte for byte as the browser receives them: the status line and
// headers of their code, then the page.
#include <gtest/gtest.h>

#include "http/pages.h"
#include "http_harness.h"

namespace qp::testing {
namespace {

// This is the page up to the point where the caller's text goes in; the test appends that text and
// the closing tags. The comparison is byte for byte, so a changed space or line end here fails it.
const char* const ERROR_PAGE_START =
    "<html>\r\n\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\"\r\n"
    "content=\"text/html; charset=iso-8859-1\">\r\n"
    "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.1\">\r\n"
    "<title>Error</title>\r\n"
    "</head>\r\n\r\n"
    "<body leftmargin=\"20\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\">\r\n"
    "<p><font color=\"#00000\" size=\"4\" >\r\n"
    "Quellport Message</font><font color=\"#000000\" size=\"4\"\r\n"
    "> </font><br>\r\n"
    "<br><br></p>\r\n"
    "<p align=\"left\"><font size=\"4\" color=\"#000000\">";

// The tests send no request: they call the page functions directly on the session that the
// browser's connection created, then read the other end of that connection.
class PageTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    browser_ = browser();
    // The proxy accepts the connection only while messages are pumped, so there is no session to
    // fetch before this wait ends.
    ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
    session_ = first_session();
  }
  void TearDown() override {
    close_socket(browser_);
    ProxyFixture::TearDown();
  }
  std::string received(std::size_t length) {
    std::string out;
    // The result is dropped because a read that falls short shows up in the caller's comparison.
    read_at_least(browser_, out, length);
    return out;
  }
  Socket browser_ = INVALID_SOCKET;
  HttpSession* session_ = nullptr;
};

// The length counts the page alone, without these header lines. The status line comes without its
// line end, which is added here.
std::string header(const std::string& status_line, std::size_t length) {
  return status_line + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

TEST_F(PageTest, ErrorPageGoesBehindItsStatusLineWithTheTextUnchanged) {
  const struct {
    HttpStatus status;
    const char* line;
    const char* text;
  } cases[] = {
      {HttpStatus::bad_gateway, "HTTP/1.0 502 Bad Gateway", "Cannot resolve nosuch.test"},
      {HttpStatus::bad_request, "HTTP/1.0 400 Bad Request", "<b>markup</b> & more"},
      {HttpStatus::request_too_large, "HTTP/1.0 431 Request Header Fields Too Large", "Stack overflow"},
  };
  // All three pages travel over one connection, so each is read at its full expected length before
  // the next is sent.
  for (const auto& c : cases) {
    EXPECT_TRUE(error_page(session_, c.status, c.text));
    std::string page = std::string(ERROR_PAGE_START) + c.text + "\r\n </body>\r\n</html>\r\n";
    std::string expected = header(c.line, page.size()) + page;
    EXPECT_EQ(received(expected.size()), expected);
    EXPECT_EQ(session_->in_use, 1);  // the caller decides whether the session ends
  }
}

TEST(StatusTable, EveryCodeHasItsReason) {
  const struct {
    HttpStatus status;
    int code;
    const char* reason;
  } rows[] = {
      {HttpStatus::bad_request, 400, "Bad Request"},
      {HttpStatus::forbidden, 403, "Forbidden"},
      {HttpStatus::not_found, 404, "Not Found"},
      {HttpStatus::request_too_large, 431, "Request Header Fields Too Large"},
      {HttpStatus::not_implemented, 501, "Not Implemented"},
      {HttpStatus::bad_gateway, 502, "Bad Gateway"},
      {HttpStatus::service_unavailable, 503, "Service Unavailable"},
      {HttpStatus::gateway_timeout, 504, "Gateway Timeout"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(status_code(row.status), row.code);
    EXPECT_STREQ(status_reason(row.status), row.reason);
    // The length 7 only has to reappear: the 404 row expects "HTTP/1.0 404 Not Found" and, further
    // down, "Content-Length: 7".
    EXPECT_EQ(page_header(row.status, 7), header("HTTP/1.0 " + std::to_string(row.code) + " " + row.reason, 7));
  }
}

TEST_F(PageTest, MessagePageSendsItsLinesAndTheText) {
  std::string text(100, 'm');
  EXPECT_TRUE(message_page(session_, HttpStatus::not_implemented, text.c_str()));
  std::string page_start =
      "<html>\r\n\r\n"
      "<head>\r\n"
      "<meta http-equiv=\"Content-Type\"\r\n"
      "content=\"text/html; charset=iso-8859-1\">\r\n"
      "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.0\">\r\n"
      "<title>Message</title>\r\n"
      "</head>\r\n\r\n"
      "<body leftmargin=\"20\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\">\r\n"
      "<p><font color=\"#800000\" size=\"6\" >\r\n"
      "Quellport Message</font><font color=\"#000000\" size=\"6\"\r\n"
      "> </font><br>\r\n"
      "<hr></p>\r\n"
      "<p align=\"left\"><font size=\"4\" color=\"#000000\">\r\n " +
      text + "<br><br><p><hr> <font color=\"#000000\" size=\"2\">";
  std::string got;
  // The footer's length is not known beforehand, so the read goes on until the closing tag instead
  // of for a byte count.
  ASSERT_TRUE(read_until(browser_, got, "</html>\r\n"));
  // The first blank line ends the header. The page has one of its own after its opening tag, but
  // that comes later; adding 4 steps over the two line ends.
  std::size_t body = got.find("\r\n\r\n") + 4;
  // The announced length is checked against the bytes that really arrived after the header.
  EXPECT_EQ(got.substr(0, body), header("HTTP/1.0 501 Not Implemented", got.size() - body));
  // This must stop the test on a short page, since substr throws when its start lies past the end.
  ASSERT_GE(got.size(), body + page_start.size());
  EXPECT_EQ(got.substr(body, page_start.size()), page_start);
  std::string footer = got.substr(body + page_start.size());
  // Searching backwards from position 0 can match only there, which makes this a prefix test. Of
  // the footer, just the start, a link and the end are checked.
  EXPECT_EQ(footer.rfind("<b><i>", 0), 0u) << footer;
  EXPECT_NE(footer.find("<a href=\""), std::string::npos);
  // The closing lines are 18 characters: 7 + 2 + 7 + 2.
  EXPECT_EQ(footer.substr(footer.size() - 18), "</body>\r\n</html>\r\n");
}

TEST_F(PageTest, APageToAVanishedBrowserClosesTheSession) {
  // With a linger time of zero the close resets the connection instead of ending it in order.
  set_linger(browser_, 0);
  close_socket(browser_);
  // Keeps TearDown from closing the old handle again, whose number the system may have given to
  // another socket.
  browser_ = INVALID_SOCKET;
  // Nothing is pumped: the page itself meets the reset and closes the session.
  sleep_ms(50);
  EXPECT_FALSE(error_page(session_, HttpStatus::bad_gateway, "x"));
  // The session's record is still read after it has closed, so the pointer must outlive the
  // session.
  EXPECT_EQ(session_->in_use, 0);
  EXPECT_TRUE(sessions_back_to_zero());
}

}  // namespace
}  // namespace qp::testing

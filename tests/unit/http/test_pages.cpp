// The error and message pages, byte for byte as the browser receives them.
#include <gtest/gtest.h>

#include "http/pages.h"
#include "http_harness.h"

namespace qp::testing {
namespace {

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

class PageTest : public ProxyFixture {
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
  std::string received(std::size_t length) {
    std::string out;
    read_at_least(browser_, out, length);
    return out;
  }
  Socket browser_ = INVALID_SOCKET;
  HttpSession* session_ = nullptr;
};

TEST_F(PageTest, ErrorPageCarriesTheTextUnchangedAndNoStatusLine) {
  const char* texts[] = {"Cannot resolve nosuch.test", "<b>markup</b> & more"};
  for (const char* text : texts) {
    error_page(session_, text);
    std::string expected = std::string(ERROR_PAGE_START) + text + "\r\n </body>\r\n</html>\r\n";
    EXPECT_EQ(received(expected.size()), expected);
    EXPECT_EQ(session_->in_use, 1);  // the caller decides whether the session ends
  }
}

TEST_F(PageTest, MessagePageSendsItsLinesAndTheText) {
  std::string text(100, 'm');
  message_page(session_, text.c_str());
  std::string expected =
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
  ASSERT_TRUE(read_until(browser_, got, "</html>\r\n"));
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(got.substr(0, expected.size()), expected);
  std::string footer = got.substr(expected.size());
  EXPECT_EQ(footer.rfind("<b><i>", 0), 0u) << footer;
  EXPECT_NE(footer.find("<a href=\""), std::string::npos);
  EXPECT_EQ(footer.substr(footer.size() - 18), "</body>\r\n</html>\r\n");
}

TEST_F(PageTest, APageToAVanishedBrowserClosesTheSession) {
  set_linger(browser_, 0);
  close_socket(browser_);
  browser_ = INVALID_SOCKET;
  // Nothing is pumped: the page itself meets the reset and closes the session.
  sleep_ms(50);
  error_page(session_, "x");
  EXPECT_EQ(session_->in_use, 0);
  EXPECT_TRUE(sessions_back_to_zero());
}

}  // namespace
}  // namespace qp::testing

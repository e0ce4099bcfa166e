// Site and word restrictions through the running proxy: what the browser receives for each
// refusal, for every method, and that the next request is judged afresh.
#include <gtest/gtest.h>

#include "access/refusal.h"
#include "access/restrictions.h"
#include "access_fixture.h"
#include "http/status_codes.h"

namespace qp::testing {
namespace {

const char* const VIOLATION_PAGE =
    "<html>\r\n\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\"\r\n"
    "content=\"text/html; charset=iso-8859-1\">\r\n"
    "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.1\">\r\n"
    "<title>Access Violation</title>\r\n"
    "</head>\r\n\r\n"
    "<body leftmargin=\"20\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\">\r\n"
    "<p><font color=\"#000000\" size=\"4\" >\r\n"
    "<hr><div>%s</div><hr></font><font color=\"#000000\" size=\"6\"\r\n"
    "> </font><br>\r\n"
    "</p>\r\n";

std::string violation(const std::string& text) {
  std::string page = VIOLATION_PAGE;
  page.replace(page.find("%s"), 2, text);
  return page_header(HttpStatus::forbidden, page.size()) + page;
}

class Restrictions : public AccessFixture {};

TEST_F(Restrictions, AllowedSitesOnlyRefusesEveryOtherHostWhateverTheMethod) {
  settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=origin.test*\nsite1=*.allowed.test:*\n");
  const std::string refused = violation("Access to this site is not allowed");
  const std::string other = "http://other.test:" + port() + "/x";
  EXPECT_TRUE(passes(url("/page")));
  EXPECT_EQ(get(other), refused);
  EXPECT_TRUE(status_has(" Blocking request (other.test:" + port() + ")"));
  EXPECT_EQ(exchange("POST " + other + " HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"), refused);
  EXPECT_EQ(exchange("HEAD " + other + " HTTP/1.0\r\n\r\n"), refused);
  // A refused tunnel: the status line and headers alone, then the connection closes.
  EXPECT_EQ(exchange("CONNECT other.test:443 HTTP/1.1\r\nHost: other.test:443\r\n\r\n"),
            page_header(HttpStatus::forbidden, 0));
  // A tunnel to 443 is the site over https: listed without a port, it is allowed (the tunnel
  // then fails to connect, which is not a refusal); to another port it is not.
  settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=origin.test\n");
  std::string tunnel = exchange("CONNECT origin.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(tunnel.find("403"), std::string::npos) << tunnel;
  EXPECT_EQ(exchange("CONNECT origin.test:8443 HTTP/1.1\r\n\r\n"), page_header(HttpStatus::forbidden, 0));
  settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=origin.test*\n");
  // Each request is judged afresh: the next one, allowed, passes.
  EXPECT_TRUE(passes(url("/again")));
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(Restrictions, AllowedListChangesApplyToTheNextRequestAndItsMessageIsConfigurable) {
  settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=nothing.test\n[Messages]\n1=Ask <b>Ann</b>\n");
  EXPECT_EQ(get(url()), violation("Ask <b>Ann</b>"));
  settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=nothing.test\nsite1=ORIGIN.TEST:" + port() + "\n");
  EXPECT_TRUE(passes(url()));
  // The list ends at the first empty key.
  settings("[web-access]\nblocking=1\n[allowed-sites]\nsite0=nothing.test\nsite1=\nsite2=origin.test*\n");
  EXPECT_NE(get(url()).find("403 Forbidden"), std::string::npos);
}

TEST_F(Restrictions, DisallowedSitesAndWordsComeFromTheListsInMemory) {
  settings("[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n"
           "[disallowed-sites]\nsite0=origin.test:" + port() + "/bad*\n"
           "[disallowed-words]\nword0=xyz\n"
           "[Messages]\n2=site refused\n3=word refused\n");
  EXPECT_TRUE(passes(url("/bad")));  // the lists are loaded at start, not read per request
  load_disallowed_lists();
  EXPECT_EQ(get(url("/bad/page.htm")), violation("site refused"));
  EXPECT_TRUE(status_has(" Restricted site request has been refused"));
  EXPECT_EQ(get(url("/a/xyz?q=1")), violation("word refused"));
  EXPECT_TRUE(passes(url("/a/xyzw.htm")));
  EXPECT_TRUE(passes(url("/good")));
  EXPECT_EQ(exchange("POST " + url("/bad") + " HTTP/1.0\r\nContent-Length: 1\r\n\r\nx"), violation("site refused"));
  EXPECT_EQ(exchange("CONNECT xyz.test:443 HTTP/1.1\r\n\r\n"), page_header(HttpStatus::forbidden, 0));
  replace_disallowed_lists({"secure.test"}, {});  // listed without a port: its https site too
  EXPECT_EQ(exchange("CONNECT secure.test:443 HTTP/1.1\r\n\r\n"), page_header(HttpStatus::forbidden, 0));
  load_disallowed_lists();

  // The settings page's apply replaces the lists at once.
  replace_disallowed_lists({"*.evil.test*"}, {});
  EXPECT_TRUE(passes(url("/bad/page.htm")));
  EXPECT_NE(get("http://www.evil.test:" + port() + "/").find("site refused"), std::string::npos);
  EXPECT_EQ(disallowed_sites(), std::vector<std::string>{"*.evil.test*"});
}

TEST_F(Restrictions, ModeDecidesWhichListsCount) {
  replace_disallowed_lists({"origin.test*"}, {"page"});
  for (const char* mode : {"0", "1"}) {
    settings(std::string("[web-access]\nblocking=") + mode + "\nsiteblock=1\nwordblock=1\n[allowed-sites]\nsite0=*\n");
    EXPECT_TRUE(passes(url("/page"))) << mode;
  }
  settings("[web-access]\nblocking=2\nsiteblock=0\nwordblock=1\n");
  EXPECT_NE(get(url("/page")).find("403"), std::string::npos);
  EXPECT_TRUE(passes(url("/other")));
  settings("[web-access]\nblocking=2\nsiteblock=1\nwordblock=0\n");
  EXPECT_NE(get(url("/other")).find("403"), std::string::npos);
}

TEST_F(Restrictions, LongUrlsAreCheckedLikeShortOnes) {
  // A URL of 4,097 characters or more once skipped every check: padding defeated them.
  settings("[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n");
  replace_disallowed_lists({"origin.test*"}, {});
  const std::string padding(6000, 'p');
  EXPECT_NE(get(url("/" + padding)).find("403"), std::string::npos);
  replace_disallowed_lists({}, {"casino"});
  EXPECT_NE(get(url("/casino/" + padding)).find("403"), std::string::npos);
  EXPECT_TRUE(passes(url("/fine/" + padding)));
  // A request beyond the request buffer is answered, never left hanging.
  std::string huge = get(url("/" + std::string(100000, 'q')));
  EXPECT_NE(huge.find("HTTP/1.0 4"), std::string::npos) << huge.substr(0, 200);
  EXPECT_TRUE(passes(url("/after")));
}

TEST_F(Restrictions, GarbageListsDoNotBreakTheChecks) {
  std::string text = "[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n[disallowed-sites]\n";
  for (int i = 0; i < 32010; ++i) text += "site" + std::to_string(i) + "=" + (i == 32005 ? "origin.test*" : "s" + std::to_string(i) + ".test") + "\n";
  text += "[disallowed-words]\nword0=" + std::string(4000, 'w') + "\nword1=-\nword2=*\n";
  settings(text);
  load_disallowed_lists();
  EXPECT_EQ(disallowed_sites().size(), MAX_LIST_KEYS);  // key 32,005 is past the last one read
  EXPECT_EQ(disallowed_words()[0].size(), 255u);
  EXPECT_TRUE(passes(url("/page")));
  EXPECT_NE(get(url("/a/-/b")).find("403"), std::string::npos);
  EXPECT_NE(get("http://s31999.test/").find("403"), std::string::npos);
  replace_disallowed_lists({"*"}, {});
  EXPECT_NE(get(url("/anything")).find("403"), std::string::npos);
}

TEST_F(Restrictions, ABrowserGoneBeforeItsRefusalLeavesNothingBehind) {
  settings("[web-access]\nblocking=1\n");
  Socket b = browser_from("127.0.0.1");
  ASSERT_TRUE(send_all(b, "GET " + url() + " HTTP/1.0\r\n\r\n"));
  close_socket(b);
  EXPECT_TRUE(sessions_back_to_zero());
  EXPECT_NE(get(url()).find("403 Forbidden"), std::string::npos);  // the next one is answered as before
}

TEST(WordFile, FirstTokenOfEachLineAndTheImportKeepsTheRest) {
  TempFolder folder;
  std::string old = current_folder();
  ASSERT_TRUE(set_current_folder(folder.path().c_str()));
  forget_settings_path();
  write_file(folder.file("ps.ini"), "[disallowed-words]\nword0=old0\nword1=old1\nword2=old2\nword9=kept\n");
  write_file(folder.file("words.txt"), "  alpha beta\n\n\t\r\ngamma\r\n" + std::string(1030, 'x') + "\nlast");
  // A line longer than 1,023 characters goes on as the next line.
  std::vector<std::string> expected = {"alpha", "gamma", std::string(1023, 'x'), "xxxxxxx", "last"};
  EXPECT_EQ(read_word_file(folder.file("words.txt").c_str()), expected);
  EXPECT_EQ(import_word_list(folder.file("words.txt").c_str()), 1);
  EXPECT_EQ(read_list("disallowed-words", "word%d"), expected);  // word4 is missing: word9 is not read
  EXPECT_EQ(read_text("disallowed-words", "word9", ""), "kept");
  EXPECT_EQ(import_word_list(folder.file("missing.txt").c_str()), 0);
  EXPECT_EQ(read_list("disallowed-words", "word%d"), expected);
  set_current_folder(old.c_str());
  forget_settings_path();
}

}  // namespace
}  // namespace qp::testing

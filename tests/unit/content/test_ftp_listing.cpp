// The folder listing page: rows of Unix-style and DOS-style lines with the whole name linked,
// names escaped as text and percent-encoded in links, the parent link, "." and "..", and the
// page file a session's listing file becomes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "content/ftp_listing.h"
#include "content/local_web.h"
#include "content/temporary_file.h"
#include "core/pools.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "test_support.h"

namespace qp::testing {
namespace {

std::string row(std::string_view line, std::string_view path = "/pub/") {
  std::string page;
  listing_page_line(page, line, path);
  return page;
}

TEST(ListingPage, OneRowPerEntryWithTheWholeNameLinked) {
  struct Case {
    const char* line;
    const char* path;
    const char* page;
  };
  const Case cases[] = {
      // Unix: eight cells and the name.
      {"-rw-r--r--   1 root root  6 Dec 18 22:47 file.txt", "/pub/",
       "<TR><TD>-rw-r--r--</TD><TD>1</TD><TD>root</TD><TD>root</TD><TD>6</TD><TD>Dec</TD><TD>18</TD>"
       "<TD>22:47</TD><TD> <A HREF=\"/pub/file.txt\">file.txt</A>\r\n</TD></TR>"},
      // Spaces inside the name stay in it, and the link names the whole.
      {"-rw-r--r--   1 ftp ftp 10 Jan  1  2024 my  summer notes.txt", "/",
       "<TR><TD>-rw-r--r--</TD><TD>1</TD><TD>ftp</TD><TD>ftp</TD><TD>10</TD><TD>Jan</TD><TD>1</TD>"
       "<TD>2024</TD><TD> <A HREF=\"/my%20%20summer%20notes.txt\">my  summer notes.txt</A>\r\n</TD></TR>"},
      // Markup and non-ASCII bytes: text escaped, the link encoded byte by byte.
      {"-rw-r--r-- 1 a b 1 Jan 1 2024 <script>alert(\"x\")</script>&caf\xC3\xA9", "/pub/",
       "<TR><TD>-rw-r--r--</TD><TD>1</TD><TD>a</TD><TD>b</TD><TD>1</TD><TD>Jan</TD><TD>1</TD><TD>2024</TD>"
       "<TD> <A HREF=\"/pub/%3Cscript%3Ealert%28%22x%22%29%3C/script%3E%26caf%C3%A9\">"
       "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;caf\xC3\xA9</A>\r\n</TD></TR>"},
      // A link: its name, then where it points.
      {"lrwxrwxrwx 1 a b 7 Jan 1 2024 latest -> v2 dir", "/pub/",
       "<TR><TD>lrwxrwxrwx</TD><TD>1</TD><TD>a</TD><TD>b</TD><TD>7</TD><TD>Jan</TD><TD>1</TD><TD>2024</TD>"
       "<TD> <A HREF=\"/pub/latest\">latest</A> -&gt; v2 dir\r\n</TD></TR>"},
      // DOS: three cells and the name.
      {"01-02-24  10:32AM       <DIR>          Old Stuff", "/pub/",
       "<TR><TD>01-02-24</TD><TD>10:32AM</TD><TD>&lt;DIR&gt;</TD><TD> <A HREF=\"/pub/Old%20Stuff\">Old Stuff</A>\r\n"
       "</TD></TR>"},
      {"2024-01-02  23:01  1,234 report 2024.pdf", "/pub/",
       "<TR><TD>2024-01-02</TD><TD>23:01</TD><TD>1,234</TD><TD> <A HREF=\"/pub/report%202024.pdf\">report 2024.pdf</A>"
       "\r\n</TD></TR>"},
      // Another style: the last field is the name.
      {"type=file;size=3; perm=r a b c.txt", "/pub/",
       "<TR><TD>type=file;size=3;</TD><TD>perm=r</TD><TD>a</TD><TD>b</TD><TD> <A HREF=\"/pub/c.txt\">c.txt</A>\r\n"
       "</TD></TR>"},
      // A name the server gives with its path is linked as it stands.
      {"-rw-r--r-- 1 a b 1 Jan 1 2024 /other/x.txt", "/pub/",
       "<TR><TD>-rw-r--r--</TD><TD>1</TD><TD>a</TD><TD>b</TD><TD>1</TD><TD>Jan</TD><TD>1</TD><TD>2024</TD>"
       "<TD> <A HREF=\"/other/x.txt\">/other/x.txt</A>\r\n</TD></TR>"},
      // The folder's own path escapes are read, then encoded again.
      {"-rw-r--r-- 1 a b 1 Jan 1 2024 a b", "/my%20dir/",
       "<TR><TD>-rw-r--r--</TD><TD>1</TD><TD>a</TD><TD>b</TD><TD>1</TD><TD>Jan</TD><TD>1</TD><TD>2024</TD>"
       "<TD> <A HREF=\"/my%20dir/a%20b\">a b</A>\r\n</TD></TR>"},
      // "." and ".." give no row; short lines stand as text, escaped.
      {"drwxr-xr-x 2 a b 4096 Jan 1 2024 .", "/pub/", ""},
      {"drwxr-xr-x 2 a b 4096 Jan 1 2024 ..", "/pub/", ""},
      {"01-02-24  10:32AM  <DIR>  ..", "/pub/", ""},
      {"total 12", "/pub/", "total 12\r\n"},
      {"<b>hi</b> there", "/pub/", "&lt;b&gt;hi&lt;/b&gt; there\r\n"},
      {"", "/pub/", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(row(c.line, c.path), c.page);
  }
}

TEST(ListingPage, StartHasTheHeaderAndTheParentLinkExceptAtTheRoot) {
  std::string root;
  listing_page_start(root, "/", false);
  EXPECT_EQ(root,
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>/</TITLE></HEAD><BODY>"
            "<H1>Directory / </H1><HR><TABLE border=\"0\">\r\n");
  std::string utf8;
  listing_page_start(utf8, "/", true);
  EXPECT_EQ(utf8.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<HTML>", 0), 0u);
  std::string pub;
  listing_page_start(pub, "/pub/", false);
  EXPECT_NE(pub.find("<A HREF=\"/pub/..\"><I>Parent directory</I></A>\r\n\r\n"), std::string::npos);
  std::string odd;
  listing_page_start(odd, "/a%20%3Cb%3E/", false);
  EXPECT_NE(odd.find("<TITLE>/a &lt;b&gt;/</TITLE>"), std::string::npos);
  EXPECT_NE(odd.find("<A HREF=\"/a%20%3Cb%3E/..\">"), std::string::npos);
  std::string end;
  listing_page_end(end);
  EXPECT_EQ(end, "</TABLE><HR><I><A HREF=\"https://quellport.example/\">Quellport</A></I></BODY></HTML>");
}

class ListingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = current_folder();
    ASSERT_TRUE(set_current_folder(folder_.path().c_str()));
    s_ = obtain_session();
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    release_session(s_);
    test_clock::reset();
    set_current_folder(old_.c_str());
  }
  void listing(const std::string& text) {
    int fd = create_temporary_file("lst", s_->listing_file.data(), s_->listing_file.size());
    ASSERT_NE(fd, INVALID_FILE);
    ASSERT_EQ(write_file_all(fd, text.data(), text.size()), static_cast<long>(text.size()));
    close_file(fd);
  }
  TempFolder folder_;
  std::string old_;
  HttpSession* s_ = nullptr;
};

TEST_F(ListingFile, BecomesAPageFileAndIsDeleted) {
  std::snprintf(s_->ftp_path.data(), s_->ftp_path.size(), "/pub/");
  listing("total 2\r\n-rw-r--r-- 1 a b 6 Jan 1 2024 a.txt\r\ndrwxr-xr-x 2 a b 1 Jan 1 2024 ..\r\n"
          "-rw-r--r-- 1 a b 6 Jan 1 2024 last line without end");
  std::string listing_name = s_->listing_file.data();
  ASSERT_EQ(build_listing_page(s_), 1);
  EXPECT_FALSE(file_exists(listing_name.c_str()));
  EXPECT_EQ(s_->listing_file[0], '\0');
  std::string page = read_file(s_->serve_file.data());
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<HTML>", 0), 0u) << page;
  EXPECT_NE(page.find("total 2\r\n"), std::string::npos);
  EXPECT_NE(page.find("<A HREF=\"/pub/a.txt\">a.txt</A>"), std::string::npos);
  EXPECT_NE(page.find("<A HREF=\"/pub/last%20line%20without%20end\">last line without end</A>"), std::string::npos);
  EXPECT_EQ(page.find(">..</A>"), std::string::npos);
  EXPECT_EQ(page.size() - page.rfind("</HTML>"), 7u);  // no line end after the last line
}

TEST_F(ListingFile, LongLinesAreCutAndBinaryBytesStayText) {
  std::snprintf(s_->ftp_path.data(), s_->ftp_path.size(), "/");
  std::string huge = "-rw-r--r-- 1 a b 6 Jan 1 2024 " + std::string(50000, 'x') + "\r\n";
  std::string binary("-rw-r--r-- 1 a b 6 Jan 1 2024 \x01\x02\xff<\0z\r\n", 39);
  listing(huge + binary + "-rw-r--r-- 1 a b 6 Jan 1 2024 after\r\n");
  ASSERT_EQ(build_listing_page(s_), 1);
  std::string page = read_file(s_->serve_file.data());
  std::size_t longest = 0;
  for (std::size_t at = 0, next; at < page.size(); at = next + 1) {
    next = page.find('\n', at);
    if (next == std::string::npos) next = page.size();
    longest = std::max(longest, next - at);
  }
  EXPECT_LT(longest, 3 * LISTING_LINE_MAX + 200);  // the name twice, encoded in the link
  EXPECT_NE(page.find(std::string("\x01\x02\xff&lt;\0z</A>", 12)), std::string::npos);
  EXPECT_NE(page.find("<A HREF=\"/after\">after</A>"), std::string::npos);
}

TEST_F(ListingFile, APageOfUtf8NamesSaysSoAndOneOfOtherBytesDoesNot) {
  struct Case {
    const char* path;
    std::string listing;
    bool utf8;
  };
  std::string long_utf8;
  for (int i = 0; i < 40000; ++i) long_utf8 += "\xC3\xA9";  // characters cut by the read blocks
  const Case cases[] = {
      {"/", "-rw-r--r-- 1 a b 1 Jan 1 2024 plain.txt\r\n", true},
      {"/", "-rw-r--r-- 1 a b 1 Jan 1 2024 na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80.txt\r\n", true},
      {"/", "-rw-r--r-- 1 a b 1 Jan 1 2024 " + long_utf8 + "\r\n", true},
      {"/", "-rw-r--r-- 1 a b 1 Jan 1 2024 caf\xE9.txt\r\n", false},
      {"/", "-rw-r--r-- 1 a b 1 Jan 1 2024 cut\xC3", false},
      {"/caf%E9/", "-rw-r--r-- 1 a b 1 Jan 1 2024 x\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing.substr(0, 60));
    std::snprintf(s_->ftp_path.data(), s_->ftp_path.size(), "%s", c.path);
    listing(c.listing);
    ASSERT_EQ(build_listing_page(s_), 1);
    std::string page = read_file(s_->serve_file.data());
    EXPECT_EQ(page.find("\r\nContent-Type: text/html; charset=utf-8\r\n") != std::string::npos, c.utf8);
    remove_file(s_->serve_file.data());
  }
  EXPECT_TRUE(is_utf8("\xE2\x82\xAC"));
  EXPECT_FALSE(is_utf8("\xC0\x80"));  // an overlong zero
  EXPECT_FALSE(is_utf8("\x80"));
}

TEST_F(ListingFile, NoListingIsAnEmptyFolder) {
  std::snprintf(s_->ftp_path.data(), s_->ftp_path.size(), "/empty/");
  ASSERT_EQ(build_listing_page(s_), 1);
  std::string page = read_file(s_->serve_file.data());
  EXPECT_NE(page.find("<H1>Directory /empty/ </H1>"), std::string::npos);
  EXPECT_EQ(page.find("<TR>"), std::string::npos);
  // A listing file that went away is a failure.
  std::snprintf(s_->listing_file.data(), s_->listing_file.size(), "missing.lst");
  EXPECT_EQ(build_listing_page(s_), 0);
}

TEST_F(ListingFile, TemporaryNamesCountUpFromTheTickPastTakenOnes) {
  test_clock::freeze(true);
  test_clock::set_tick(0xabc);
  write_file(folder_.file("00000abc.htm"), "taken");
  write_file(folder_.file("00000abd.htm"), "taken");
  char name[32];
  int fd = create_temporary_file("htm", name, sizeof name);
  ASSERT_NE(fd, INVALID_FILE);
  close_file(fd);
  EXPECT_STREQ(name, "00000abe.htm");
  EXPECT_EQ(read_file(folder_.file("00000abc.htm")), "taken");
}

}  // namespace
}  // namespace qp::testing

// The FTP gateway's readers: whole replies (multi-line ones only at their final line), the
// numbers of 227, sizes, the PORT argument, and the parts of an ftp:// URL.
#include <gtest/gtest.h>

#include <optional>

#include "content/ftp_reply.h"
#include "content/ftp_url.h"
#include "platform/socket.h"

namespace qp::testing {
namespace {

TEST(FtpReplyReader, TakesTheFirstWholeReply) {
  struct Case {
    std::string_view buffer;
    int code;
    std::size_t length;
    std::string_view text;
  };
  const Case cases[] = {
      {"220 ready\r\n", 220, 11, "ready"},
      {"220 ready", FTP_REPLY_INCOMPLETE, 0, ""},
      {"22", FTP_REPLY_INCOMPLETE, 0, ""},
      {"", FTP_REPLY_INCOMPLETE, 0, ""},
      {"331 Password required\n", 331, 22, "Password required"},  // a bare LF ends a line too
      {"220\r\n", 220, 5, ""},
      {"  230   in\r\n", 230, 12, "in"},
      // A multi-line reply ends only at the same code and a blank.
      {"220-Welcome\r\n", FTP_REPLY_INCOMPLETE, 0, ""},
      {"220-Welcome\r\n220-more\r\n", FTP_REPLY_INCOMPLETE, 0, ""},
      {"220-Welcome\r\n220-more\r\n220 ready\r\n", 220, 34, "Welcome"},
      {"220-Welcome\r\n230 not ours\r\n220 ok\r\n", 220, 35, "Welcome"},
      {"220-Welcome\r\n220 ok", FTP_REPLY_INCOMPLETE, 0, ""},
      // Lines inside it are text, whatever digits they hold.
      {"211-Features:\r\n SIZE 12345\r\n150 looks like a code\r\n211 End\r\n", 211, 60, "Features:"},
      {"211-Features:\r\n SIZE 12345\r\n", FTP_REPLY_INCOMPLETE, 0, ""},
      // Two replies at once: the first, and its length.
      {"150 Opening\r\n226 Done\r\n", 150, 13, "Opening"},
      {"200 Type set\r\n150 Here", 200, 14, "Type set"},
      // Whole lines without a code.
      {"hello\r\n", FTP_NOT_A_REPLY, 7, "hello"},
      {"22 short\r\n", FTP_NOT_A_REPLY, 10, "22 short"},
      {"2200 long\r\n", FTP_NOT_A_REPLY, 11, "2200 long"},
      {std::string_view("2\0\x01\r\n", 5), FTP_NOT_A_REPLY, 5, std::string_view("2\0\x01", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.buffer));
    FtpReply r = read_ftp_reply(c.buffer);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(FtpReplyReader, AReplyCutAtEveryByteIsIncompleteUntilItsLastByte) {
  const std::string reply = "220-First line\r\n220-Second\r\n 220 indented text\r\n220 Last\r\n";
  for (std::size_t cut = 0; cut < reply.size(); ++cut)
    EXPECT_EQ(read_ftp_reply(std::string_view(reply).substr(0, cut)).code, FTP_REPLY_INCOMPLETE) << cut;
  EXPECT_EQ(read_ftp_reply(reply).code, 220);
  EXPECT_EQ(read_ftp_reply(reply).length, reply.size());
}

TEST(FtpReplyReader, PassiveNumbers) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<const char*, int>> got;
  };
  const Case cases[] = {
      {"Entering Passive Mode (127,0,0,1,200,10).", std::pair{"127.0.0.1", 200 * 256 + 10}},
      {"=10,1,2,3,0,21", std::pair{"10.1.2.3", 21}},
      {"(255,255,255,255,255,255)", std::pair{"255.255.255.255", 65535}},
      {"Entering Passive Mode", std::nullopt},
      {"(127,0,0,1,200)", std::nullopt},
      {"(127,0,0,1,200,)", std::nullopt},
      {"(-1,0,0,1,200,10)", std::nullopt},
      {"(127,0,0,1,-2,10)", std::nullopt},
      {"(127,0,0,1,256,10)", std::nullopt},
      {"(127,0,0,1,99999999999999999999,10)", std::nullopt},
      {"(127,0,0,1,0255,10)", std::nullopt},
      {"(127, 0,0,1,200,10)", std::nullopt},
      {"(127,0,0,1,0,0)", std::nullopt},  // port 0 names no port
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool ok = read_pasv_numbers(c.text, &address, &port);
    ASSERT_EQ(ok, c.got.has_value());
    if (!ok) continue;
    EXPECT_EQ(format_ipv4(address), c.got->first);
    EXPECT_EQ(port, c.got->second);
  }
}

TEST(FtpReplyReader, SizesOf213And150) {
  EXPECT_EQ(read_size_reply(213, "52428800"), 52428800);
  EXPECT_EQ(read_size_reply(213, "7 "), 7);
  EXPECT_EQ(read_size_reply(213, "12 bytes"), -1);
  EXPECT_EQ(read_size_reply(213, ""), -1);
  EXPECT_EQ(read_size_reply(213, "99999999999999999999999"), -1);
  EXPECT_EQ(read_size_reply(150, "Opening BINARY mode data connection for big.bin (1073741824 bytes)."), 1073741824);
  EXPECT_EQ(read_size_reply(150, "File status okay. About to open data connection."), -1);
  EXPECT_EQ(read_size_reply(150, "for x (bytes)"), -1);
  EXPECT_EQ(read_size_reply(550, "12"), -1);
}

TEST(FtpReplyReader, PortArgument) {
  EXPECT_EQ(port_argument(parse_ipv4("192.168.1.20"), 50000), "192,168,1,20,195,80");
  EXPECT_EQ(port_argument(parse_ipv4("127.0.0.1"), 21), "127,0,0,1,0,21");
}

TEST(FtpUrl, HostPortLoginAndPathFromTheRequestLine) {
  struct Case {
    const char* request;
    bool ok;
    FtpUrl url;
  };
  auto url = [](bool has_user, const char* user, const char* password, const char* host, int port, const char* path) {
    FtpUrl u;
    u.has_user = has_user;
    u.user = user;
    u.password = password;
    u.host = host;
    u.port = port;
    u.path = path;
    return u;
  };
  const Case cases[] = {
      {"GET ftp://ftp.test/pub/a.txt HTTP/1.1\r\nHost: ftp.test\r\n", true, url(false, "", "", "ftp.test", 21, "/pub/a.txt")},
      {"GET ftp://ftp.test HTTP/1.0\r\n", true, url(false, "", "", "ftp.test", 21, "/")},
      {"GET ftp://ftp.test/ HTTP/1.0\r\n", true, url(false, "", "", "ftp.test", 21, "/")},
      {"GET ftp://127.0.0.1:2121/x HTTP/1.0\r\n", true, url(false, "", "", "127.0.0.1", 2121, "/x")},
      {"GET ftp://h.test:/x HTTP/1.0\r\n", true, url(false, "", "", "h.test", 21, "/x")},
      // The path as received, escapes kept.
      {"GET ftp://h.test/my%20file.txt HTTP/1.0\r\n", true, url(false, "", "", "h.test", 21, "/my%20file.txt")},
      // Logins: escapes decoded, the last "@" of the authority ends them.
      {"GET ftp://anna:secret@h.test/ HTTP/1.0\r\n", true, url(true, "anna", "secret", "h.test", 21, "/")},
      {"GET ftp://anna:p%40s%2fs%3a@h.test:2121/a HTTP/1.1\r\n", true, url(true, "anna", "p@s/s:", "h.test", 2121, "/a")},
      {"GET ftp://anna:p@ss@h.test/ HTTP/1.0\r\n", true, url(true, "anna", "p@ss", "h.test", 21, "/")},
      {"GET ftp://bob@h.test/ HTTP/1.0\r\n", true, url(true, "bob", "", "h.test", 21, "/")},
      {"GET ftp://a%20b:c@h.test/ HTTP/1.0\r\n", true, url(true, "a b", "c", "h.test", 21, "/")},
      // Refused: no host, no port, a line end or zero byte that would start another command.
      {"GET ftp:///x HTTP/1.0\r\n", false, {}},
      {"GET ftp://anna:x@/x HTTP/1.0\r\n", false, {}},
      {"GET ftp://h.test:0/ HTTP/1.0\r\n", false, {}},
      {"GET ftp://h.test:65536/ HTTP/1.0\r\n", false, {}},
      {"GET ftp://h.test:21x/ HTTP/1.0\r\n", false, {}},
      {"GET ftp://h.test:99999999999999999999/ HTTP/1.0\r\n", false, {}},
      {"GET ftp://anna%0d%0aDELE%20x:y@h.test/ HTTP/1.0\r\n", false, {}},
      {"GET ftp://anna:y%0a@h.test/ HTTP/1.0\r\n", false, {}},
      {"GET ftp://h.test/a%0D%0ADELE%20b HTTP/1.0\r\n", false, {}},
      {"GET ftp://h.test/a%00b HTTP/1.0\r\n", false, {}},
      {"GET /no-authority HTTP/1.0\r\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FtpUrl got;
    ASSERT_EQ(read_ftp_url(c.request, &got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.has_user, c.url.has_user);
    EXPECT_EQ(got.user, c.url.user);
    EXPECT_EQ(got.password, c.url.password);
    EXPECT_EQ(got.host, c.url.host);
    EXPECT_EQ(got.port, c.url.port);
    EXPECT_EQ(got.path, c.url.path);
  }
}

TEST(FtpUrl, Escapes) {
  EXPECT_EQ(percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(percent_encode_path("/pub/my file <1>&\"x\".txt"), "/pub/my%20file%20%3C1%3E%26%22x%22.txt");
  EXPECT_EQ(percent_encode_path("\xC3\xA9t\xE9-_.~"), "%C3%A9t%E9-_.~");
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace qp::testing

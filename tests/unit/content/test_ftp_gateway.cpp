// The FTP gateway through the running proxy, with the test playing the browser and a scripted
// FTP server on 127.0.0.1: the commands in order, passive and active, the 550 fallback, the
// logins, replies in pieces, hostile data addresses, a slow browser, the ends of a transfer,
// the time-out, and what is left afterwards (no session, socket or temporary file).
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <map>

#include "../http/http_harness.h"
#include "content/ftp_session.h"
#include "core/timeouts.h"
#include "http/listener.h"
#include "platform/clock.h"

namespace qp::testing {
namespace {

// Sent as PASS when neither the URL nor the settings name a login. login() expects it in nearly
// every test, and the table of logins spells it out again, so both change together.
constexpr const char* kDefaultPassword = "quellport@";

// Plays both ends of the gateway. get() sends the browser's request, accept_server() takes the
// control connection that the proxy opens to control_, and command() and reply() then follow the
// FTP dialogue step by step. login(), passive_data() and up_to_retr() cover the usual opening,
// after which a test sends data and reads the browser's answer with read_end(). The waiting
// helpers pump the proxy, so a step is seen only when something waits for it. Tests close with
// expect_nothing_left().
class FtpGateway : public ProxyFixture {
 protected:
  void SetUp() override {
    // The outward address of active mode is the machine's last.
    setenv("QUELLPORT_ADDRESSES", "127.0.0.1", 1);
    ProxyFixture::SetUp();
    std::filesystem::create_directory(folder_.file("event log"));
    set_trace_folder(folder_.path());
    settings("");
    // The fixture's own listener stands for the FTP server; its port goes into each URL that url()
    // builds.
    control_ = listen_local(&ftp_port_);
  }
  void TearDown() override {
    // A test may have frozen or advanced the clock, and that must not reach the next test.
    test_clock::reset();
    close_socket(control_);
    for (Socket s : opened_) close_socket(s);
    ProxyFixture::TearDown();
    unsetenv("QUELLPORT_ADDRESSES");
  }

  // Writes the whole file anew, so settings("") takes back whatever an earlier call switched, such
  // as useftp=0. The log stays on because several tests read the trace.
  void settings(const std::string& proxy_services) {
    write_settings("[options]\nlog=1\n[ProxyServices]\n" + proxy_services);
  }
  std::string url(const std::string& path, const std::string& login = "") const {
    return "ftp://" + login + "127.0.0.1:" + std::to_string(ftp_port_) + path;
  }
  // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value.
  Socket get(const std::string& target) {
    Socket b = keep(browser());
    EXPECT_TRUE(send_all(b, "GET " + target + " HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"));
    return b;
  }
  Socket keep(Socket s) {
    opened_.push_back(s);
    return s;
  }
  Socket accept_server() { return keep(accept_local(control_)); }

  // The next command line the proxy sent on `s`, without its line end ("" on time-out).
  std::string command(Socket s) {
    // One receive may bring more than one command, as with TYPE A and LIST. What follows the first
    // line end waits here for the next call.
    std::string& buffer = pending_[s];
    char block[4096];
    pump_until([&] {
      int n = recv_socket(s, block, sizeof block);
      if (n > 0) buffer.append(block, static_cast<std::size_t>(n));
      return buffer.find("\r\n") != std::string::npos;
    });
    std::size_t end = buffer.find("\r\n");
    if (end == std::string::npos) return "";
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return line;
  }
  // Nothing more arrives on `s` for a while.
  bool silent(Socket s) {
    pump_for(60);
    char c;
    // Requires "would block" and not merely no data, since a closed connection would deliver
    // nothing either. Bytes left over from command() count as noise too.
    return pending_[s].empty() && recv_socket(s, &c, 1) < 0 && last_error() == WSAEWOULDBLOCK;
  }
  // A failed ASSERT_TRUE leaves only this helper; the test records the failure and goes on.
  void reply(Socket s, const std::string& text) { ASSERT_TRUE(send_all(s, text)); }

  // Greeting and an anonymous login answered 331 and 230; the next command is TYPE I.
  void login(Socket server) {
    reply(server, "220 scripted server\r\n");
    EXPECT_EQ(command(server), "USER anonymous");
    reply(server, "331 Send password\r\n");
    EXPECT_EQ(command(server), std::string("PASS ") + kDefaultPassword);
    reply(server, "230 In\r\n");
    EXPECT_EQ(command(server), "TYPE I");
    reply(server, "200 Binary\r\n");
  }
  // PASV answered with a data listener of the test's; the proxy's data connection.
  Socket passive_data(Socket server, const std::string& address = "127,0,0,1") {
    // The port travels as two numbers: 50001 is sent as 195,81 because 195 * 256 + 81 = 50001. The
    // address argument changes only what the reply says; the listener is always local.
    EXPECT_EQ(command(server), "PASV");
    int port = 0;
    Socket listener = keep(listen_local(&port));
    reply(server, "227 Entering Passive Mode (" + address + "," + std::to_string(port / 256) + "," +
                      std::to_string(port % 256) + ").\r\n");
    return keep(accept_local(listener));
  }
  // Login, no size, PASV: the data connection once RETR has come.
  Socket up_to_retr(Socket server, const std::string& path) {
    // With SIZE refused, the proxy has no length from the server, so tests that start here see a
    // Content-Length only when the proxy can know it by itself.
    login(server);
    EXPECT_EQ(command(server), "SIZE " + path);
    reply(server, "550 No size\r\n");
    Socket data = passive_data(server);
    EXPECT_EQ(command(server), "RETR " + path);
    return data;
  }

  // Reads to the end: true with error 0 at an orderly close, true with the error after a reset.
  bool read_end(Socket s, std::string& out, int* error) {
    char buffer[65536];
    *error = 0;
    return pump_until([&] {
      // Reads until the socket would block and only then returns to the pump. A receive of 0 is
      // the orderly close; any other error is kept for the caller and ends the reading as well.
      // The result is false only if the time runs out.
      for (;;) {
        int n = recv_socket(s, buffer, sizeof buffer);
        if (n > 0) {
          out.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && last_error() == WSAEWOULDBLOCK) return false;
        if (n < 0) *error = last_error();
        return true;
      }
    });
  }
  std::string body_of(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    // Empty both for a header that has not ended yet and for an empty body, so callers that care
    // compare the header too.
    return end == std::string::npos ? "" : response.substr(end + 4);
  }

  std::vector<std::string> temporary_files() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      std::string name = entry.path().filename().string();
      // Matches names of eight characters plus ".lst" or ".htm", which keeps the settings and
      // other files of the test folder out of the result.
      if (name.size() == 12 && (name.ends_with(".lst") || name.ends_with(".htm"))) found.push_back(name);
    }
    return found;
  }
  // Every session, socket and temporary file of the gateway is gone.
  void expect_nothing_left() {
    // The sessions come first: counting sockets makes sense only once the sessions that own them
    // have ended.
    EXPECT_TRUE(sessions_back_to_zero());
    EXPECT_EQ(http_open_socket_count(), 0);
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  }
  std::string trace() { return read_file(trace_file_path()); }

  Socket control_ = INVALID_SOCKET;
  int ftp_port_ = 0;
  // Sockets made through keep() are closed in TearDown, so that a test that stops at a failed
  // assertion does not leave them open.
  std::vector<Socket> opened_;
  // Per control socket, the bytes received after the last command that was returned.
  std::map<Socket, std::string> pending_;
};

// ---- files ----

class FileEnds : public FtpGateway, public ::testing::WithParamInterface<bool> {};
// Data and replies travel on separate connections, so the end of the data and the 226 can reach
// the proxy in either order. Both must give the same answer.
INSTANTIATE_TEST_SUITE_P(Both, FileEnds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ReplyFirst" : "DataFirst"; });

TEST_P(FileEnds, APassiveFileGoesOutBehindItsStatusLineWithTheSizeTheServerGave) {
  Socket b = get(url("/dir/notes.txt"));
  Socket server = accept_server();
  login(server);
  EXPECT_EQ(command(server), "SIZE /dir/notes.txt");
  // "hello world" has the 11 bytes named here; the number returns as Content-Length in the answer.
  reply(server, "213 11\r\n");
  Socket data = passive_data(server);
  EXPECT_EQ(command(server), "RETR /dir/notes.txt");
  reply(server, "150 Opening data connection\r\n");
  ASSERT_TRUE(send_all(data, "hello world"));
  // The pause between the two ends lets the proxy handle the first one alone. Without it both
  // could arrive together and the two variants would test the same thing.
  if (GetParam()) {
    reply(server, "226 Transfer complete\r\n");
    pump_for(20);
    close_socket(data);
  } else {
    close_socket(data);
    pump_for(20);
    reply(server, "226 Transfer complete\r\n");
  }
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got,
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
            "hello world");
  expect_nothing_left();
}

TEST_F(FtpGateway, AnEmptyFileWhoseDataEndsBeforeTheReplyIsAnEmptyAnswer) {
  Socket b = get(url("/empty.bin"));
  Socket server = accept_server();
  Socket data = up_to_retr(server, "/empty.bin");
  close_socket(data);
  pump_for(30);
  // The data connection has already ended when the transfer is announced. That early end must be
  // remembered, and not taken for a failure until the server's replies decide.
  reply(server, "150 Opening\r\n226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(error, 0);
  // The length is 0 although SIZE was refused: the data was over before the header went out, so
  // the proxy knew the size.
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
                 "Connection: close\r\n\r\n");
  expect_nothing_left();
}

TEST_F(FtpGateway, A125StartsTheTransferAndAPortInTheUrlIsTheServersPort) {
  Socket b = get(url("/a.gif"));
  Socket server = accept_server();
  Socket data = up_to_retr(server, "/a.gif");
  // 125 has to open the way for the data just as 150 does.
  reply(server, "125 Data connection already open\r\n");
  ASSERT_TRUE(send_all(data, "GIF89a"));
  close_socket(data);
  reply(server, "226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  // No size was given, so the header has no Content-Length and the close of the connection marks
  // the end of the file.
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nConnection: close\r\n\r\nGIF89a");
  expect_nothing_left();
}

// ---- logins ----

TEST_F(FtpGateway, LoginsFromTheUrlOrTheSettingsWithOrWithoutAPassword) {
  struct Case {
    const char* settings;
    const char* login;
    const char* user_reply;
    const char* user;
    const char* pass;  // nullptr: the server let the user in at once
  };
  // A login in the URL wins over the settings, as anna does over guest, and its escapes are
  // decoded before sending: "s%40cr%2Ft" becomes "s@cr/t". Without either, the anonymous login is
  // used. The last server answers USER with 230, and then PASS must not be sent.
  const Case cases[] = {
      {"", "", "331 Password\r\n", "USER anonymous", "PASS quellport@"},
      {"ftpusername=guest\nftppassword=guest@lan\n", "", "331 Password\r\n", "USER guest", "PASS guest@lan"},
      {"ftpusername=guest\n", "anna:s%40cr%2Ft@", "331 Password\r\n", "USER anna", "PASS s@cr/t"},
      {"", "anna:secret@", "230 Already in\r\n", "USER anna", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    settings(c.settings);
    Socket b = get(url("/f", c.login));
    Socket server = accept_server();
    reply(server, "220 ready\r\n");
    EXPECT_EQ(command(server), c.user);
    reply(server, c.user_reply);
    if (c.pass) {
      EXPECT_EQ(command(server), c.pass);
      reply(server, "230 In\r\n");
    }
    EXPECT_EQ(command(server), "TYPE I");
    close_socket(server);
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got;
  }
  expect_nothing_left();
  // The passwords went to the trace masked.
  std::string t = trace();
  // The real passwords of the three cases that send one from the URL or the settings must be
  // missing from the trace, while the masked PASS line shows that the command itself was logged.
  // The status line masks the one in the URL as well.
  EXPECT_EQ(t.find("secret"), std::string::npos);
  EXPECT_EQ(t.find("s@cr/t"), std::string::npos);
  EXPECT_EQ(t.find("guest@lan"), std::string::npos);
  EXPECT_NE(t.find("PASS ****"), std::string::npos);
  EXPECT_TRUE(status_has(" GET " + url("/f", "anna:****@") + " HTTP/1.1") ||
              status_has("GET " + url("/f", "anna:****@") + " HTTP/1.1"));
}

TEST_F(FtpGateway, ARefusedLoginShowsTheServersReplyEscaped) {
  Socket b = get(url("/f", "anna:wrong@"));
  Socket server = accept_server();
  reply(server, "220 ready\r\n");
  EXPECT_EQ(command(server), "USER anna");
  reply(server, "331 Password\r\n");
  EXPECT_EQ(command(server), "PASS wrong");
  reply(server, "530 Login <b>incorrect</b>\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  // A 530 to the password becomes a 403, with the server's words in the page. Their angle brackets
  // arrive as entities, so the text cannot act as markup.
  EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("530 Login &lt;b&gt;incorrect&lt;/b&gt;"), std::string::npos) << got;
  expect_nothing_left();
}

// ---- replies in pieces ----

TEST_F(FtpGateway, AMultiLineGreetingAndRepliesCutAtEveryByteAreTakenWhole) {
  Socket b = get(url("/x.txt"));
  Socket server = accept_server();
  // A reply that opens with "220-" ends only at a line that starts with "220" and a space. The
  // second line has a hyphen after its code and the third starts with a space, so neither ends it.
  const std::string greeting = "220-Welcome\r\n220-230 is not a code here\r\n 220 nor is this\r\n220 Ready\r\n";
  for (std::size_t i = 0; i < greeting.size(); ++i) {
    reply(server, greeting.substr(i, 1));
    pump_for(1);
    // The check for silence takes 60 ms, so it is made at every ninth byte only, and not at the
    // last, after which USER is due.
    if (i + 1 < greeting.size() && i % 9 == 0) {
      EXPECT_TRUE(silent(server)) << i;
    }
  }
  EXPECT_EQ(command(server), "USER anonymous");
  const std::string login_reply = "230-Hello\r\n230 In\r\n";
  for (char c : login_reply) reply(server, std::string(1, c));
  EXPECT_EQ(command(server), "TYPE I");
  reply(server, "200 ok\r\n");
  EXPECT_EQ(command(server), "SIZE /x.txt");
  // Two replies in one block are taken one after the other.
  reply(server, "213 2\r\n");
  Socket data = passive_data(server);
  EXPECT_EQ(command(server), "RETR /x.txt");
  ASSERT_TRUE(send_all(data, "ok"));
  close_socket(data);
  // The data has ended before either reply is there. Both arrive in one block, and the 226 must
  // not be lost behind the 150.
  reply(server, "150 Here\r\n226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(body_of(got), "ok");
  EXPECT_NE(got.find("Content-Length: 2\r\n"), std::string::npos);
  expect_nothing_left();
}

// ---- the 550 fallback and the listing ----

TEST_F(FtpGateway, AFolderWithoutSlashIsListedAfterRetrFailsAndItsPageIsServedAndDeleted) {
  Socket b = get(url("/pub"));
  Socket server = accept_server();
  login(server);
  EXPECT_EQ(command(server), "SIZE /pub");
  // This 550 only says that there is no size. The proxy still tries RETR, and its refusal is what
  // leads to the listing.
  reply(server, "550 Not a file\r\n");
  Socket first = passive_data(server);
  EXPECT_EQ(command(server), "RETR /pub");
  reply(server, "550 Is a directory\r\n");
  // The first data connection goes; a second one carries the listing.
  Socket second = passive_data(server);
  EXPECT_EQ(command(server), "TYPE A");
  // The path gets the slash it lacked. TYPE A and LIST both come before either is answered, so the
  // server's replies below go out together.
  EXPECT_EQ(command(server), "LIST /pub/");
  reply(server, "200 ASCII\r\n150 Listing\r\n");
  // The name with a space must be escaped in the link but not in the text shown, and the ".."
  // entry turns into the link to the parent directory.
  ASSERT_TRUE(send_all(second,
                       "total 2\r\n-rw-r--r-- 1 ftp ftp 6 Jan 1 2024 read me.txt\r\n"
                       "drwxr-xr-x 2 ftp ftp 4096 Jan 1 2024 ..\r\n"));
  // Gives the proxy time to take in the listing, so that its temporary file can be seen before the
  // data connection closes.
  pump_for(20);
  EXPECT_FALSE(temporary_files().empty());  // the listing file collects it
  close_socket(second);
  reply(server, "226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(error, 0);
  // The listing page has no Content-Length, so its end is marked by the close.
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<HTML><HEAD><TITLE>/pub/</TITLE>", 0), 0u)
      << got;
  EXPECT_NE(got.find("<A HREF=\"/pub/..\"><I>Parent directory</I></A>"), std::string::npos);
  EXPECT_NE(got.find("<A HREF=\"/pub/read%20me.txt\">read me.txt</A>"), std::string::npos);
  char c;
  EXPECT_EQ(recv_socket(first, &c, 1), 0);  // closed by the proxy
  expect_nothing_left();
}

TEST_F(FtpGateway, ASecond550EndsWithTheErrorPage) {
  Socket b = get(url("/nowhere"));
  Socket server = accept_server();
  Socket data = up_to_retr(server, "/nowhere");
  (void)data;
  reply(server, "550 No such file\r\n");
  // The connection is accepted but not used; it remains open in opened_ while the LIST is refused.
  passive_data(server);
  EXPECT_EQ(command(server), "TYPE A");
  EXPECT_EQ(command(server), "LIST /nowhere/");
  reply(server, "200 ASCII\r\n550 No such directory\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  // The page reports the answer to LIST, the later of the two refusals.
  EXPECT_EQ(got.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("550 No such directory"), std::string::npos);
  expect_nothing_left();
}

// Servers list a path that is not there as empty: an empty listing is a folder only if the
// server can change into it.
TEST_F(FtpGateway, AnEmptyListingIsAnEmptyFolderOnlyIfTheServerCanEnterIt) {
  struct Case {
    const char* path;
    const char* cwd_reply;
    const char* status;
    const char* text;
  };
  // Both paths give an empty listing, and the reply to CWD decides. If the server enters the
  // folder, the page is an empty directory; if not, the answer is a 404 that quotes the refusal of
  // RETR, "Failed to open file", and not that of CWD.
  const Case cases[] = {
      {"/", "250 Okay\r\n", "HTTP/1.0 200 OK\r\n", "<H1>Directory / </H1>"},
      {"/typo.txt", "550 Failed to change directory\r\n", "HTTP/1.0 404 Not Found\r\n", "550 Failed to open file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Socket b = get(url(c.path));
    Socket server = accept_server();
    Socket data = up_to_retr(server, c.path);
    (void)data;
    reply(server, "550 Failed to open file.\r\n");
    Socket listing = passive_data(server);
    EXPECT_EQ(command(server), "TYPE A");
    // "/" already ends in a slash and stays as it is; "/typo.txt" is listed as "/typo.txt/".
    std::string folder = std::string(c.path) + (std::string(c.path) == "/" ? "" : "/");
    EXPECT_EQ(command(server), "LIST " + folder);
    close_socket(listing);
    reply(server, "200 ASCII\r\n150 Listing\r\n226 Done\r\n");
    EXPECT_EQ(command(server), "CWD " + folder);
    reply(server, c.cwd_reply);
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
    EXPECT_EQ(got.find("<TR>"), std::string::npos);
    // The root has no parent to link to, and the error page has no listing.
    EXPECT_EQ(got.find("Parent directory"), std::string::npos);
  }
  expect_nothing_left();
}

// ---- hostile servers ----

TEST_F(FtpGateway, APassiveReplyNamingAnotherHostStillConnectsToTheServer) {
  Socket b = get(url("/f.txt"));
  Socket server = accept_server();
  login(server);
  EXPECT_EQ(command(server), "SIZE /f.txt");
  reply(server, "550 No size\r\n");
  // The data listener is on 127.0.0.1, the server's address; the reply names another.
  Socket data = passive_data(server, "10,9,8,7");
  ASSERT_NE(data, INVALID_SOCKET);
  EXPECT_EQ(command(server), "RETR /f.txt");
  reply(server, "150 Here\r\n");
  ASSERT_TRUE(send_all(data, "real"));
  close_socket(data);
  reply(server, "226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(body_of(got), "real");
  EXPECT_NE(trace().find("227 named 10.9.8.7, not the server's address"), std::string::npos);
  expect_nothing_left();
}

TEST_F(FtpGateway, BadPassiveRepliesEndWithTheErrorPage) {
  // Each reply lacks a usable address: no numbers, five instead of six, negative ones, values
  // above 255 including one too large for an integer, port 0 * 256 + 0 = 0, and a plain refusal
  // with markup in it. Each must end in a 502 instead of a connection attempt to a wrong port.
  const char* replies[] = {
      "227 Entering Passive Mode\r\n",
      "227 (127,0,0,1,4)\r\n",
      "227 (-127,0,0,1,4,5)\r\n",
      "227 (127,0,0,1,-4,5)\r\n",
      "227 (127,0,0,1,4000,5)\r\n",
      "227 (127,0,0,1,99999999999999999999999,5)\r\n",
      "227 (127,0,0,1,0,0)\r\n",
      "502 <i>PASV</i> not here\r\n",
  };
  for (const char* text : replies) {
    SCOPED_TRACE(text);
    Socket b = get(url("/f"));
    Socket server = accept_server();
    login(server);
    EXPECT_EQ(command(server), "SIZE /f");
    reply(server, "213 1\r\n");
    EXPECT_EQ(command(server), "PASV");
    reply(server, text);
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got;
    // The markup of the refused PASV must not come through unescaped.
    EXPECT_EQ(got.find("<i>"), std::string::npos);
    close_socket(server);
  }
  expect_nothing_left();
}

TEST_F(FtpGateway, ActiveModeTakesTheDataConnectionOnlyFromTheServer) {
  settings("ftpusepasive=0\n");
  Socket b = get(url("/f.bin"));
  Socket server = accept_server();
  login(server);
  EXPECT_EQ(command(server), "SIZE /f.bin");
  reply(server, "213 4\r\n");
  std::string port_line = command(server);
  int h1, h2, h3, h4, p1, p2;
  // The proxy listens now, and the six numbers tell where: four for the address, then the high and
  // low byte of the port.
  ASSERT_EQ(std::sscanf(port_line.c_str(), "PORT %d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1, &p2), 6) << port_line;
  EXPECT_EQ(std::to_string(h1) + "." + std::to_string(h2) + "." + std::to_string(h3) + "." + std::to_string(h4),
            "127.0.0.1");
  std::uint16_t port = static_cast<std::uint16_t>(p1 * 256 + p2);
  // A stranger comes first and is turned away; what it sends reaches no browser.
  Socket stranger = keep(open_stream_socket());
  ASSERT_EQ(bind_socket(stranger, make_addr(parse_ipv4("127.0.0.2"), 0)), 0);
  ASSERT_EQ(connect_socket(stranger, make_addr(parse_ipv4("127.0.0.1"), port)), 0);
  make_nonblocking(stranger);
  // The result is ignored, because the proxy may already have closed the connection.
  send_socket(stranger, "EVIL", 4);
  std::string nothing;
  EXPECT_TRUE(read_to_close(stranger, nothing));
  reply(server, "200 PORT ok\r\n");
  EXPECT_EQ(command(server), "RETR /f.bin");
  reply(server, "150 Connecting\r\n");
  // The listening socket must have survived the refusal, since the server's own connection comes
  // to the same port afterwards.
  Socket data = keep(connect_local(port));
  ASSERT_TRUE(send_all(data, "GOOD"));
  close_socket(data);
  reply(server, "226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(body_of(got), "GOOD");
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_NE(trace().find("refused data connection from 127.0.0.2"), std::string::npos);
  expect_nothing_left();
}

TEST_F(FtpGateway, ActiveModeListsAfter550WithASecondListeningSocket) {
  settings("ftpusepasive=0\n");
  Socket b = get(url("/pub/"));
  Socket server = accept_server();
  login(server);
  EXPECT_EQ(command(server), "SIZE /pub/");
  reply(server, "550 No\r\n");
  std::string first = command(server);
  ASSERT_EQ(first.rfind("PORT 127,0,0,1,", 0), 0u);
  reply(server, "200 ok\r\n");
  EXPECT_EQ(command(server), "RETR /pub/");
  reply(server, "550 Folder\r\n");
  // The refused RETR used up the first announcement, so a new PORT is needed before the listing.
  // The data connection below goes to the port of this second line.
  std::string second = command(server);
  ASSERT_EQ(second.rfind("PORT 127,0,0,1,", 0), 0u);
  reply(server, "200 ok\r\n");
  EXPECT_EQ(command(server), "TYPE A");
  EXPECT_EQ(command(server), "LIST /pub/");
  int h1, h2, h3, h4, p1, p2;
  ASSERT_EQ(std::sscanf(second.c_str(), "PORT %d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1, &p2), 6);
  Socket data = keep(connect_local(p1 * 256 + p2));
  reply(server, "200 ASCII\r\n125 Listing\r\n");
  ASSERT_TRUE(send_all(data, "-rw-r--r-- 1 a b 1 Jan 1 2024 z.txt\r\n"));
  close_socket(data);
  reply(server, "226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_NE(got.find("<A HREF=\"/pub/z.txt\">z.txt</A>"), std::string::npos) << got;
  expect_nothing_left();
}

// ---- bad input ----

TEST_F(FtpGateway, ReplyWithoutEndOrTooLongGivesAnErrorAndTheNextRequestWorks) {
  {
    Socket b = get(url("/f"));
    Socket server = accept_server();
    std::string junk(100000, 'x');
    // The result is ignored, because the proxy may give up and close before it has taken all
    // 100,000 bytes.
    send_all(server, junk);
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("reply is too long"), std::string::npos);
  }
  {
    // A fresh request shows that the overlong reply left nothing behind that disturbs the next
    // session.
    Socket b = get(url("/g"));
    Socket server = accept_server();
    Socket data = up_to_retr(server, "/g");
    reply(server, "150 Go\r\n");
    ASSERT_TRUE(send_all(data, "fine"));
    close_socket(data);
    reply(server, "226 Done\r\n");
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(body_of(got), "fine");
  }
  expect_nothing_left();
}

TEST_F(FtpGateway, ASilentServerOrAReplyThatNeverEndsIsTimedOut) {
  // With the clock frozen, time passes for the limits only through advance(), so the test need not
  // wait for them.
  test_clock::freeze(true);
  const char* openings[] = {"", "220-Welcome\r\n220-still going\r\n", "220 no line end"};
  for (const char* opening : openings) {
    SCOPED_TRACE(opening);
    Socket b = get(url("/f"));
    Socket server = accept_server();
    if (*opening) reply(server, opening);
    // Lets the proxy take in the connection and the opening before the time moves.
    pump_for(30);
    // Two seconds short of the limit the session must still be there; the 3000 ms added afterwards
    // put it one second past. An unfinished reply does not count as an answer, so all three
    // openings end in a 504.
    test_clock::advance(wait_limit_ms(Wait::server) - 2000);
    pump_for(30);
    EXPECT_EQ(active_sessions(), 1u);
    test_clock::advance(3000);
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind("HTTP/1.0 504 Gateway Timeout\r\n", 0), 0u) << got;
    close_socket(server);
  }
  expect_nothing_left();
}

TEST_F(FtpGateway, AControlConnectionLostMidTransferResetsTheBrowser) {
  Socket b = get(url("/big.bin"));
  Socket server = accept_server();
  login(server);
  EXPECT_EQ(command(server), "SIZE /big.bin");
  reply(server, "213 1000000\r\n");
  Socket data = passive_data(server);
  EXPECT_EQ(command(server), "RETR /big.bin");
  reply(server, "150 Go\r\n");
  ASSERT_TRUE(send_all(data, std::string(1000, 'a')));
  std::string got;
  // Once part of the answer has arrived, an error page can no longer be sent. A reset is then the
  // only way to tell the browser that the file is short.
  ASSERT_TRUE(read_at_least(b, got, 1000));
  close_socket(server);
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(error, WSAECONNRESET);  // not an orderly end: the file is not whole
  EXPECT_EQ(body_of(got), std::string(1000, 'a'));
  expect_nothing_left();
}

TEST_F(FtpGateway, AShortTransferOrAFailedOneIsNoOrderlyEnd) {
  struct Case {
    const char* size_reply;
    const char* final_reply;
  };
  // The first server says all is done after 5 of the 10 bytes it announced; the second gave no
  // size but reports a failure. A size that is not reached and a failing final reply each have to
  // be enough for a reset.
  const Case cases[] = {{"213 10\r\n", "226 Done\r\n"}, {"550 none\r\n", "426 Aborted\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_reply);
    Socket b = get(url("/cut"));
    Socket server = accept_server();
    login(server);
    EXPECT_EQ(command(server), "SIZE /cut");
    reply(server, c.size_reply);
    Socket data = passive_data(server);
    EXPECT_EQ(command(server), "RETR /cut");
    reply(server, "150 Go\r\n");
    ASSERT_TRUE(send_all(data, "12345"));
    std::string got;
    ASSERT_TRUE(read_at_least(b, got, 5));
    close_socket(data);
    reply(server, c.final_reply);
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(error, WSAECONNRESET);
  }
  expect_nothing_left();
}

TEST_F(FtpGateway, AFailedTransferBeforeAnyDataGivesTheErrorPage) {
  Socket b = get(url("/f"));
  Socket server = accept_server();
  Socket data = up_to_retr(server, "/f");
  close_socket(data);  // gone before the 150
  pump_for(20);
  // Nothing has gone to the browser yet, so a proper error page is still possible, unlike after
  // the first bytes of a file. The apostrophe in the reply is escaped for it.
  reply(server, "425 Can't open data connection\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("425 Can&#39;t open data connection"), std::string::npos);
  expect_nothing_left();
}

TEST_F(FtpGateway, LineEndsEscapedIntoTheUrlNeverReachTheServer) {
  // Decoded, "%0D%0A" or "%0a" would end the RETR line and turn what follows into a command of its
  // own, and "%00" would put a null byte into it. Such paths get a 400.
  const char* targets[] = {"/a%0D%0ADELE%20b", "/a%0aRMD%20x", "/x%00y"};
  for (const char* path : targets) {
    SCOPED_TRACE(path);
    Socket b = get(url(path));
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << got;
  }
  // The user name becomes part of a command line too, so the same rule holds for the login.
  Socket b = get(url("/f", "anna%0d%0aDELE%20x:y@"));
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(got.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << got;
  EXPECT_EQ(accept_socket(control_, nullptr), INVALID_SOCKET);  // no server was ever asked
  expect_nothing_left();
}

// ---- a slow browser ----

class SlowBrowser : public FtpGateway, public ::testing::WithParamInterface<bool> {};
// Runs the test with the log switched off and on.
INSTANTIATE_TEST_SUITE_P(Both, SlowBrowser, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Traced" : "Moved"; });

TEST_P(SlowBrowser, HoldsOneBlockAndStopsReadingTheServerUntilTheBrowserTakesIt) {
  write_settings(std::string("[options]\nlog=") + (GetParam() ? "1" : "0") + "\n");
  Socket b = get(url("/big.bin"));
  Socket server = accept_server();
  login(server);
  EXPECT_EQ(command(server), "SIZE /big.bin");
  // 24 << 20 is 25,165,824 bytes, meant to be more than the socket buffers along the way can take.
  std::string file(24 << 20, '\0');
  // The pattern repeats only after 131,072 bytes, so data shifted by less than that shows up in
  // the comparison.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 9);
  reply(server, "213 " + std::to_string(file.size()) + "\r\n");
  Socket data = passive_data(server);
  EXPECT_EQ(command(server), "RETR /big.bin");
  reply(server, "150 Go\r\n");
  // The browser reads nothing: the proxy holds at most a block, so the server's sends stop.
  std::size_t pushed = 0;
  // The function never reports success, so this pushes for the full 1000 ms and its result is not
  // used. The sends stop being accepted once the buffers are full.
  pump_until([&] {
    int n = send_socket(data, file.data() + pushed, static_cast<int>(file.size() - pushed));
    if (n > 0) pushed += static_cast<std::size_t>(n);
    return false;
  }, 1000);
  // Had the proxy gone on reading without the browser, the whole file would have gone in.
  EXPECT_LT(pushed, file.size());
  HttpSession* s = first_session();
  ASSERT_NE(s, nullptr);
  // The bytes waiting for the browser are held in the session, at most one read's worth.
  EXPECT_LE(s->request_length, FTP_READ);
  // Then it reads: everything arrives in order.
  std::string got;
  bool done = pump_until([&] {
    char buffer[65536];
    // At most eight reads a turn, so that the proxy gets to run in between.
    for (int i = 0; i < 8; ++i) {
      int n = recv_socket(b, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    while (pushed < file.size()) {
      int n = send_socket(data, file.data() + pushed, static_cast<int>(file.size() - pushed));
      if (n <= 0) break;
      pushed += static_cast<std::size_t>(n);
    }
    // Runs once: the socket is set to INVALID_SOCKET after closing, so later turns neither close
    // it again nor send a second 226.
    if (pushed == file.size() && data != INVALID_SOCKET) {
      close_socket(data);
      data = INVALID_SOCKET;
      send_all(server, "226 Done\r\n");
    }
    return body_of(got).size() >= file.size();
  }, 60000);
  ASSERT_TRUE(done);
  EXPECT_TRUE(body_of(got) == file);
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(error, 0);
  expect_nothing_left();
}

// ---- the switches and the line ----

TEST_F(FtpGateway, SwitchedOffTheGatewayRefusesAtTheNextStep) {
  settings("useftp=0\n");
  {
    Socket b = get(url("/f"));
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("FTP access is disabled by your system administrator..."), std::string::npos);
  }
  // Takes the switch back, so the second request starts normally and the gateway is turned off
  // only between USER and PASS.
  settings("");
  Socket b = get(url("/f"));
  Socket server = accept_server();
  reply(server, "220 hi\r\n");
  EXPECT_EQ(command(server), "USER anonymous");
  settings("useftp=0\n");
  // The setting is looked at again when this reply comes in: the browser gets the page, and the
  // server's connection is closed without a password.
  reply(server, "331 pass\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_NE(got.find("FTP access is disabled"), std::string::npos);
  std::string after;
  EXPECT_TRUE(read_to_close(server, after));
  EXPECT_EQ(after, "");  // no PASS went
  expect_nothing_left();
}

TEST_F(FtpGateway, NoLineNoLookupNoServer) {
  struct Case {
    const char* extra;
    std::string target;
    const char* status;
    const char* text;
  };
  // A port on which nothing listens, for the refused connection in the last case.
  int dead_port = free_port();
  // Three failures before any FTP dialogue: no access on any day of the week, a name that does not
  // resolve and a server that refuses. The first is a 503, the other two are 502, and the text
  // tells them apart.
  const Case cases[] = {
      {"[accesstimes]\nSunday=0\nMonday=0\nTuesday=0\nWednesday=0\nThursday=0\nFriday=0\nSaturday=0\n",
       url("/f"), "HTTP/1.0 503 Service Unavailable\r\n", "Cannot connect to internet"},
      {"", "ftp://nosuch.test/f", "HTTP/1.0 502 Bad Gateway\r\n", "Cannot resolve nosuch.test"},
      {"", "ftp://127.0.0.1:" + std::to_string(dead_port) + "/f", "HTTP/1.0 502 Bad Gateway\r\n", "error connecting to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Written directly instead of through settings(), because the extra text may open a section of
    // its own.
    write_settings(std::string("[options]\nlog=1\n") + c.extra);
    Socket b = get(c.target);
    std::string got;
    int error = 0;
    ASSERT_TRUE(read_end(b, got, &error));
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
  expect_nothing_left();
}

TEST_F(FtpGateway, AHostNameIsLookedUpWithoutItsPort) {
  // If the port stayed attached to the name, the lookup would fail and no connection would reach
  // the listener.
  Socket b = get("ftp://origin.test:" + std::to_string(ftp_port_) + "/n.txt");
  Socket server = accept_server();
  Socket data = up_to_retr(server, "/n.txt");
  reply(server, "150 Go\r\n");
  ASSERT_TRUE(send_all(data, "named"));
  close_socket(data);
  reply(server, "226 Done\r\n");
  std::string got;
  int error = 0;
  ASSERT_TRUE(read_end(b, got, &error));
  EXPECT_EQ(body_of(got), "named");
  expect_nothing_left();
}

}  // namespace
}  // namespace qp::testing

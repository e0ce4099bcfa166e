// File sending through the file-send message: the generated header, blocks of 8,000 bytes, the
// end of the connection, and a cache copy followed by the browser's next request. The FTP
// flush: held data first, then the data connection again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "content/ftp_session.h"
#include "http/held_data.h"
#include "http/listener.h"
#include "http_harness.h"

namespace qp::testing {
namespace {

class FileSendTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    browser_ = browser();
    ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
    session_ = first_session();
  }
  void TearDown() override {
    if (browser_ != INVALID_SOCKET) close_socket(browser_);
    ProxyFixture::TearDown();
  }
  // Sets the session up as serving `name` (written with `size` bytes) and arms the message.
  std::string serve(const std::string& name, std::size_t size, bool cache_copy) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::string path = folder_.file(name);
    write_file(path, content);
    std::snprintf(session_->serve_file.data(), session_->serve_file.size(), "%s", path.c_str());
    session_->serving_file = 1;
    session_->serve_offset = -1;
    session_->serve_size = static_cast<int>(size);
    session_->cache_copy_served = cache_copy ? 1 : 0;
    register_socket(session_->client_socket, http_listener_window, MSG_FILE_SEND, EVENTS_BLOCKED);
    return content;
  }
  Socket browser_ = INVALID_SOCKET;
  HttpSession* session_ = nullptr;
};

TEST_F(FileSendTest, ALocalPageGetsItsHeaderAndTheFileThenTheConnectionCloses) {
  std::string content = serve("page.htm", 20000, false);
  std::string got;
  ASSERT_TRUE(read_to_close(browser_, got));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 20000\r\n\r\n" + content);
  EXPECT_TRUE(sessions_back_to_zero());
  // The serve file is the program's (serving file set), so it stays.
  EXPECT_TRUE(file_exists(folder_.file("page.htm").c_str()));
}

TEST_F(FileSendTest, OtherFilesGetTheLongHeaderWithTheirType) {
  std::string content = serve("picture.gif", 8000 * 3 + 1, false);
  std::string got;
  ASSERT_TRUE(read_to_close(browser_, got));
  EXPECT_EQ(got,
            "HTTP/1.0 200 OK\r\nServer: Quellport\r\nContent-Type: image/gif\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 24001\r\n\r\n" + content);
}

TEST_F(FileSendTest, ACacheCopyIsSentBareAndTheNextRequestIsDispatchedOnTheSameConnection) {
  int origin_port = 0;
  Socket origin = listen_local(&origin_port);
  std::string next = "GET http://127.0.0.1:" + std::to_string(origin_port) + "/next HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(send_all(browser_, next));
  // Taken by the file send, not by a read of the socket message.
  register_socket(session_->client_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_NONE);
  std::string content = serve("copy.bin", 10000, true);
  std::string got;
  ASSERT_TRUE(read_at_least(browser_, got, content.size()));
  EXPECT_EQ(got, content);
  Socket server = accept_local(origin);
  ASSERT_NE(server, INVALID_SOCKET);
  std::string request;
  ASSERT_TRUE(read_until(server, request, "\r\n\r\n"));
  EXPECT_EQ(request, "GET /next HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin_port) + "\r\n" + via("1.0") + "\r\n");
  ASSERT_TRUE(send_all(server, "HTTP/1.0 200 OK\r\n\r\nfresh"));
  close_socket(server);
  got.clear();
  ASSERT_TRUE(read_to_close(browser_, got));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nfresh");
  close_socket(origin);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(FileSendTest, ACacheCopyWithNothingMoreToReadClosesTheConnection) {
  std::string content = serve("copy2.bin", 100, true);
  std::string got;
  ASSERT_TRUE(read_to_close(browser_, got));
  EXPECT_EQ(got, content);
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(FileSendTest, AMissingServeFileSendsNothing) {
  std::snprintf(session_->serve_file.data(), session_->serve_file.size(), "%s", folder_.file("gone").c_str());
  session_->serving_file = 1;
  session_->serve_offset = -1;
  register_socket(session_->client_socket, http_listener_window, MSG_FILE_SEND, EVENTS_BLOCKED);
  pump_for(30);
  char c;
  EXPECT_EQ(recv_socket(browser_, &c, 1), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  EXPECT_EQ(session_->in_use, 1);
}


// An FTP data connection whose bytes the browser could not take all at once: the held block
// reaches a slow browser whole and in order, and only then is the data connection read again
// (here the gateway's stand-in answers that read with an error page and ends the session).
class FtpFlushTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    // A browser with a small receive window from the start: the held block takes several
    // flushes, some of them partial.
    browser_ = open_stream_socket();
    int small = 4096;
    ASSERT_EQ(::setsockopt(browser_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(connect_socket(browser_, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(proxy_port_))), 0);
    make_nonblocking(browser_);
    ASSERT_TRUE(pump_until([] { return first_session() != nullptr; }));
    session_ = first_session();
    ASSERT_EQ(set_send_buffer(session_->client_socket, 0), 0);
    int port = 0;
    data_listener_ = listen_local(&port);
    Socket data = connect_local(port);
    ftp_server_ = accept_local(data_listener_);
    ASSERT_NE(ftp_server_, INVALID_SOCKET);
    count_socket(data);
    session_->data_socket = data;
    held_.resize(32767);
    for (std::size_t i = 0; i < held_.size(); ++i) held_[i] = static_cast<char>('A' + (i * 7) % 53);
    std::memcpy(session_->request_text.data(), held_.data(), held_.size());
    session_->request_text.data()[held_.size()] = '\0';
    session_->request_length = static_cast<int>(held_.size());
    // The FTP server has more to say already: it must wait for the flush.
    ASSERT_TRUE(send_all(ftp_server_, "more of the listing"));
  }
  void TearDown() override {
    if (browser_ != INVALID_SOCKET) close_socket(browser_);
    close_socket(ftp_server_);
    close_socket(data_listener_);
    ProxyFixture::TearDown();
  }
  Socket browser_ = INVALID_SOCKET;
  HttpSession* session_ = nullptr;
  Socket data_listener_ = INVALID_SOCKET;
  Socket ftp_server_ = INVALID_SOCKET;
  std::string held_;
};

TEST_F(FtpFlushTest, HeldDataGoesFirstThenTheDataConnectionIsReadAgain) {
  // A file transfer under way whose browser has its status line already.
  session_->session_kind = SESSION_FTP;
  session_->protocol_state = FTP_TRANSFERRING;
  ftp_progress(session_).header_sent = true;
  register_socket(session_->client_socket, http_listener_window, MSG_FTP_FLUSH, EVENTS_BLOCKED);
  const std::string more = "more of the listing";
  std::string got;
  char slow[100];
  ASSERT_TRUE(pump_until([&] {
    int n = recv_socket(browser_, slow, sizeof slow);
    if (n > 0) got.append(slow, static_cast<std::size_t>(n));
    return got.size() >= held_.size() + more.size() || n == 0;
  }));
  EXPECT_EQ(got, held_ + more);  // the data connection's bytes follow the held block directly
  close_socket(browser_);
  browser_ = INVALID_SOCKET;
  EXPECT_TRUE(sessions_back_to_zero());
  EXPECT_EQ(http_open_socket_count(), 0);
}

// A browser that is gone ends the flush as if everything had gone: the session still ends
// and leaves no socket behind.
TEST_F(FtpFlushTest, ABrowserThatIsGoneEndsTheFlush) {
  set_linger(browser_, 0);
  close_socket(browser_);
  browser_ = INVALID_SOCKET;
  register_socket(session_->client_socket, http_listener_window, MSG_FTP_FLUSH, EVENTS_BLOCKED);
  EXPECT_TRUE(sessions_back_to_zero());
  EXPECT_EQ(http_open_socket_count(), 0);
  std::string rest;
  EXPECT_TRUE(read_to_close(ftp_server_, rest));  // the data connection was closed
}

}  // namespace
}  // namespace qp::testing

// File sending through the file-send message: the generated header, blocks of 8,000 bytes, the
// end of the connection, and a cache copy followed by the browser's next request.
#include <gtest/gtest.h>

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

TEST_F(FileSendTest, OtherFilesAreSentAsPictures) {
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
  EXPECT_EQ(request, "GET /next HTTP/1.0\r\n\r\n");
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

}  // namespace
}  // namespace qp::testing

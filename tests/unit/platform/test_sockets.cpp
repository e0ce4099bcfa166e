// Sockets with asynchronous selection: every posting rule, on real sockets over 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/epoll.h>  // EPOLLIN for the direct loop_watch test
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/loop_internal.h"
#include "platform/socket.h"
#include "platform/socket_internal.h"
#include "platform/window.h"

namespace qp {
namespace {

constexpr unsigned kSocketMessage = 2023;
const std::uint32_t kLoopback = parse_ipv4("127.0.0.1");

struct Note {
  Socket socket;
  long event;
  int error;
};

std::vector<Note> notes;
std::vector<unsigned> other_messages;  // anything that is not a socket notification
std::function<void(const Note&)> on_note;

LResult socket_window(Hwnd w, unsigned m, WParam wp, LParam lp) {
  if (m == kSocketMessage) {
    Note n{static_cast<Socket>(wp), select_event(lp), select_error(lp)};
    notes.push_back(n);
    if (on_note) on_note(n);
    return 0;
  }
  if (m != WM_CREATE && m != WM_DESTROY) other_messages.push_back(m);
  return default_window_proc(w, m, wp, lp);
}

int count(Socket s, long event, std::size_t first_notes = SIZE_MAX) {
  int n = 0;
  std::size_t end = first_notes < notes.size() ? first_notes : notes.size();
  for (std::size_t i = 0; i < end; ++i) n += notes[i].socket == s && notes[i].event == event;
  return n;
}

// A marker posted behind whatever a call queued: the notes dispatched before it are the ones
// that call posted (the loop's own findings are queued behind it).
constexpr unsigned kMarker = WM_USER + 77;
std::size_t notes_at_marker = SIZE_MAX;
LResult marker_window(Hwnd w, unsigned m, WParam wp, LParam lp) {
  if (m == kMarker) {
    notes_at_marker = notes.size();
    return 0;
  }
  return default_window_proc(w, m, wp, lp);
}

int count_for(Socket s) {
  int n = 0;
  for (const Note& note : notes) n += note.socket == s;
  return n;
}

// Index of the first note of `event` for `s`, -1 if none.
int first(Socket s, long event) {
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (notes[i].socket == s && notes[i].event == event) return static_cast<int>(i);
  return -1;
}

int last(Socket s, long event) {
  int found = -1;
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (notes[i].socket == s && notes[i].event == event) found = static_cast<int>(i);
  return found;
}

// Pumps until `done` holds, for at most a few seconds, so that a fault fails instead of hanging.
bool pump_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pump_messages();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_ms(1);
  }
}

// Pumps a little longer, to give anything that should not come the chance to come.
void settle() {
  for (int i = 0; i < 20; ++i) {
    pump_messages();
    sleep_ms(1);
  }
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_class("socktest", socket_window);
    window = create_window("socktest", 0, "");
    ASSERT_NE(window, 0u);
    notes.clear();
    other_messages.clear();
    on_note = nullptr;
  }
  void TearDown() override {
    on_note = nullptr;
    for (Socket s : opened) close_socket(s);  // some are closed already: that fails harmlessly
    destroy_window(window);
    pump_messages();
  }

  Socket keep(Socket s) {
    EXPECT_NE(s, INVALID_SOCKET);
    opened.push_back(s);
    return s;
  }

  // A listening socket on an ephemeral port of 127.0.0.1.
  Socket listener(std::uint16_t* port) {
    Socket l = keep(open_stream_socket());
    EXPECT_EQ(bind_socket(l, make_addr(kLoopback, 0)), 0);
    EXPECT_EQ(listen_socket(l, 16), 0);
    SockAddr4 a;
    EXPECT_EQ(socket_name(l, &a), 0);
    *port = net_to_host16(a.port);
    return l;
  }

  // A blocking client connected to port.
  Socket client(std::uint16_t port) {
    Socket c = keep(open_stream_socket());
    EXPECT_EQ(connect_socket(c, make_addr(kLoopback, port)), 0) << last_error();
    return c;
  }

  // A connected pair, both blocking and unregistered.
  void pair(Socket& c, Socket& s) {
    std::uint16_t port = 0;
    Socket l = listener(&port);
    c = client(port);
    s = keep(accept_socket(l, nullptr));
    ASSERT_NE(s, INVALID_SOCKET);
  }

  // Waits (without pumping) until the kernel holds `n` bytes for s.
  static bool wait_bytes(Socket s, int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bytes_waiting(s) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      sleep_ms(1);
    }
    return true;
  }

  static void send_all(Socket s, const std::string& data) {
    ASSERT_EQ(send_socket(s, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  }

  // A connected pair, `s` registered for read and close, with "abc", the urgent byte "X" and
  // "def" sent from `c`; urgent data inline at `s` or not.
  void urgent_pair(Socket& c, Socket& s, bool inline_urgent) {
    pair(c, s);
    ASSERT_EQ(set_oob_inline(s, inline_urgent), 0);
    ASSERT_EQ(async_select(s, window, kSocketMessage, FD_READ | FD_CLOSE), 0);
    send_all(c, "abc");
    ASSERT_EQ(send_socket(c, "X", 1, 1 /* MSG_OOB */), 1);
    send_all(c, "def");
  }

  Hwnd window = 0;
  std::vector<Socket> opened;
};

constexpr long kReadClose = FD_READ | FD_CLOSE;                                 // 33
constexpr long kListener = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;          // 43
constexpr long kOutbound = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;         // 51

TEST_F(SocketTest, FdReadIsNotPostedAgainUntilAReceive) {
  Socket c, s;
  pair(c, s);
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  settle();
  EXPECT_EQ(count_for(s), 0);  // nothing waits: nothing at registration

  send_all(c, "hello");
  send_all(c, "world");
  ASSERT_TRUE(pump_until([&] { return bytes_waiting(s) == 10 && count(s, FD_READ) >= 1; }));
  settle();
  EXPECT_EQ(count(s, FD_READ), 1);  // two arrivals, no receive: one FD_READ

  // A receive that leaves data behind re-enables it and posts at once.
  char buffer[64];
  EXPECT_EQ(recv_socket(s, buffer, 4), 4);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 2; }));
  // One that takes everything re-enables it without posting.
  EXPECT_EQ(recv_socket(s, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "oworld");
  settle();
  EXPECT_EQ(count(s, FD_READ), 2);
  // So new data posts again.
  send_all(c, "x");
  ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 3; }));
  // A receive that would block re-enables too; nothing more waits after it.
  EXPECT_EQ(recv_socket(s, buffer, sizeof buffer), 1);
  EXPECT_EQ(recv_socket(s, buffer, sizeof buffer), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  settle();
  EXPECT_EQ(count(s, FD_READ), 3);
  EXPECT_EQ(count(s, FD_CLOSE), 0);
  EXPECT_EQ(count(s, FD_WRITE), 0);  // not asked for
}

TEST_F(SocketTest, FullReadChecksForMoreAndPeekKeepsTheData) {
  Socket c, s;
  pair(c, s);
  send_all(c, "abcdefgh");
  ASSERT_TRUE(wait_bytes(s, 8));
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 1; }));  // posted at registration
  char buffer[8];
  EXPECT_EQ(recv_socket(s, buffer, 2, 2 /* MSG_PEEK */), 2);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 2; }));
  EXPECT_EQ(recv_socket(s, buffer, 8), 8);  // exactly what was there: asks, finds nothing
  settle();
  EXPECT_EQ(count(s, FD_READ), 2);
}

// A receive stops short at the urgent mark with data still behind it: that short read did not
// empty the queue, so FD_READ must come again for the rest.
TEST_F(SocketTest, ShortReadAtTheUrgentMarkStillPostsTheRest) {
  struct Case {
    bool inline_urgent;
    const char* stream;  // what the receives give, in order
  };
  for (const Case& k : {Case{true, "abcXdef"}, Case{false, "abcdef"}}) {
    SCOPED_TRACE(k.inline_urgent ? "inline" : "not inline");
    notes.clear();
    Socket c, s;
    urgent_pair(c, s, k.inline_urgent);
    std::string wanted = k.stream;
    ASSERT_TRUE(wait_bytes(s, 3));  // the count stops at the mark
    ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 1; }));
    std::string got;
    char buffer[64];
    // Every FD_READ is answered by one receive, as the relays do, until everything is read.
    for (;;) {
      int n = recv_socket(s, buffer, sizeof buffer);
      ASSERT_GT(n, 0) << last_error();
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.size() >= wanted.size()) break;
      int reads = count(s, FD_READ);
      ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) > reads; })) << "read so far: " << got;
    }
    EXPECT_EQ(got, wanted);
  }
}

TEST_F(SocketTest, RegistrationRemovesWaitingNotifications) {
  Socket c, s;
  pair(c, s);
  send_all(c, "data");
  ASSERT_TRUE(wait_bytes(s, 4));
  // Three registrations before the loop runs: the queue holds one FD_READ, not three.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  settle();
  EXPECT_EQ(count(s, FD_READ), 1);

  // A registration without FD_READ takes away the one still queued.
  notes.clear();
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  ASSERT_EQ(async_select(s, window, kSocketMessage, FD_CLOSE), 0);
  settle();
  EXPECT_EQ(count_for(s), 0);
  // Events 0 switch notifications off altogether.
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  ASSERT_EQ(async_select(s, window, kSocketMessage, 0), 0);
  send_all(c, "more");
  settle();
  EXPECT_EQ(count_for(s), 0);
}

TEST_F(SocketTest, FdWriteAtRegistrationAndAfterWouldBlockOnly) {
  Socket c, s;
  pair(c, s);
  ASSERT_EQ(set_send_buffer(c, 0), 0);
  // A fixed, small receive buffer at the peer: without it the kernel grows the peer's window
  // while nobody reads, and room comes back on its own at a moment of its choosing.
  int small = 4096;
  ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(async_select(c, window, kSocketMessage, FD_WRITE | FD_CLOSE), 0);
  ASSERT_TRUE(pump_until([&] { return count(c, FD_WRITE) == 1; }));
  ASSERT_EQ(async_select(c, window, kSocketMessage, FD_WRITE | FD_CLOSE), 0);  // still possible: again
  ASSERT_TRUE(pump_until([&] { return count(c, FD_WRITE) == 2; }));

  // Fill the connection until a send would block and stays blocked: on loopback the kernel may
  // still move queued bytes into the peer's buffer for a moment, and room that comes back is
  // rightly an FD_WRITE. Successful sends post nothing.
  std::string block(4096, 'z');
  long sent = 0;
  int writes = 2;
  bool stable = false;
  for (int round = 0; round < 100 && !stable; ++round) {
    bool took = false;
    for (;;) {
      int n = send_socket(c, block.data(), static_cast<int>(block.size()));
      if (n == SOCKET_ERROR) {
        ASSERT_EQ(last_error(), WSAEWOULDBLOCK);
        break;
      }
      sent += n;
      took = true;
      ASSERT_LT(sent, 256L << 20) << "never blocked";
    }
    settle();
    stable = !took && count(c, FD_WRITE) == writes;
    writes = count(c, FD_WRITE);
  }
  ASSERT_TRUE(stable);
  // Not possible now, so the registration posts nothing. (Room the kernel gives back later is
  // rightly an FD_WRITE of its own, queued behind the marker.)
  register_class("SocketTestMarker", marker_window);
  Hwnd marker = create_window("SocketTestMarker", 0, "");
  ASSERT_NE(marker, 0u);
  notes_at_marker = SIZE_MAX;
  ASSERT_EQ(async_select(c, window, kSocketMessage, FD_WRITE | FD_CLOSE), 0);
  ASSERT_TRUE(post_message(marker, kMarker, 0, 0));
  ASSERT_TRUE(pump_until([&] { return notes_at_marker != SIZE_MAX; }));
  EXPECT_EQ(count(c, FD_WRITE, notes_at_marker), writes);
  destroy_window(marker);
  settle();
  if (count(c, FD_WRITE) > writes) {
    // Room came back meanwhile: block the socket again, so that room is wanted once more.
    for (;;) {
      int n = send_socket(c, block.data(), static_cast<int>(block.size()));
      if (n == SOCKET_ERROR) {
        ASSERT_EQ(last_error(), WSAEWOULDBLOCK);
        break;
      }
      sent += n;
    }
  }
  writes = count(c, FD_WRITE);

  // The peer reads everything: room comes back, and with it exactly one FD_WRITE.
  std::vector<char> sink(65536);
  long received = 0;
  while (received < sent) {
    int n = recv_socket(s, sink.data(), static_cast<int>(sink.size()));
    ASSERT_GT(n, 0) << last_error();
    received += n;
  }
  ASSERT_TRUE(pump_until([&] { return count(c, FD_WRITE) == writes + 1; }));
  send_all(c, "small");
  settle();
  EXPECT_EQ(count(c, FD_WRITE), writes + 1);
}

TEST_F(SocketTest, OrderlyCloseComesAfterTheLastRead) {
  Socket c, s;
  pair(c, s);
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  send_all(c, std::string(3000, 'q'));
  ASSERT_EQ(close_socket(c), 0);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 1; }));
  settle();
  EXPECT_EQ(count(s, FD_CLOSE), 0);  // data still waits

  char buffer[4096];
  EXPECT_EQ(recv_socket(s, buffer, 1000), 1000);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 2; }));
  EXPECT_EQ(count(s, FD_CLOSE), 0);
  EXPECT_EQ(recv_socket(s, buffer, sizeof buffer), 2000);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_CLOSE) == 1; }));
  EXPECT_EQ(notes[static_cast<std::size_t>(first(s, FD_CLOSE))].error, 0);
  EXPECT_GT(first(s, FD_CLOSE), last(s, FD_READ));
  EXPECT_EQ(recv_socket(s, buffer, sizeof buffer), 0);
  settle();
  EXPECT_EQ(count(s, FD_CLOSE), 1);
  EXPECT_EQ(count(s, FD_READ), 2);

  // Seen again at any later registration naming it, and only then.
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_CLOSE) == 2; }));
  EXPECT_EQ(notes.back().error, 0);
  ASSERT_EQ(async_select(s, window, kSocketMessage, FD_READ), 0);
  settle();
  EXPECT_EQ(count(s, FD_CLOSE), 2);
  EXPECT_EQ(count(s, FD_READ), 2);
}

TEST_F(SocketTest, CloseWaitsForDataEvenWhenReadIsNotAsked) {
  Socket c, s;
  pair(c, s);
  ASSERT_EQ(async_select(s, window, kSocketMessage, FD_WRITE | FD_CLOSE), 0);  // a blocked socket: 34
  send_all(c, "tail");
  ASSERT_EQ(close_socket(c), 0);
  ASSERT_TRUE(wait_bytes(s, 4));
  settle();
  EXPECT_EQ(count(s, FD_CLOSE), 0);
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_READ) == 1; }));
  char buffer[16];
  EXPECT_EQ(recv_socket(s, buffer, sizeof buffer), 4);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_CLOSE) == 1; }));
}

TEST_F(SocketTest, ResetGivesCloseWithConnReset) {
  Socket c, s;
  pair(c, s);
  ASSERT_EQ(async_select(s, window, kSocketMessage, FD_CLOSE), 0);
  send_all(c, "unread");
  ASSERT_TRUE(wait_bytes(s, 6));
  ASSERT_EQ(set_linger(c, 0), 0);
  ASSERT_EQ(close_socket(c), 0);  // linger 0: a reset
  ASSERT_TRUE(pump_until([&] { return count(s, FD_CLOSE) == 1; }));  // at once, data or not
  EXPECT_EQ(notes[static_cast<std::size_t>(first(s, FD_CLOSE))].error, WSAECONNRESET);

  // Linux may still hand out what arrived before the reset; then the reset is the answer.
  char buffer[16];
  int got = 0, rc = 0;
  for (int i = 0; i < 3 && rc != SOCKET_ERROR; ++i) {
    rc = recv_socket(s, buffer, sizeof buffer);
    if (rc > 0) got += rc;
    EXPECT_NE(rc, 0) << "a reset read as an orderly end";
  }
  EXPECT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAECONNRESET);
  EXPECT_LE(got, 6);
  // No SIGPIPE: the send fails with an error and the test goes on.
  EXPECT_EQ(send_socket(s, "x", 1), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAECONNRESET);
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_CLOSE) == 2; }));
  EXPECT_EQ(notes.back().error, WSAECONNRESET);
  settle();
  EXPECT_EQ(count(s, FD_CLOSE), 2);
}

TEST_F(SocketTest, SendAfterThePeerReset) {
  Socket c, s;
  pair(c, s);
  ASSERT_EQ(async_select(s, window, kSocketMessage, kListener), 0);
  ASSERT_EQ(set_linger(c, 0), 0);
  ASSERT_EQ(close_socket(c), 0);
  // Send before the loop has seen the reset: the call's own error tells, FD_CLOSE follows.
  int rc = 0;
  for (int i = 0; i < 100 && rc != SOCKET_ERROR; ++i) rc = send_socket(s, "ping", 4);
  ASSERT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAECONNRESET);
  ASSERT_TRUE(pump_until([&] { return count(s, FD_CLOSE) == 1; }));
  EXPECT_EQ(notes[static_cast<std::size_t>(first(s, FD_CLOSE))].error, WSAECONNRESET);
}

TEST_F(SocketTest, ConnectReportsOnceThenFdWrite) {
  struct Case {
    const char* name;
    bool listening;
    int error;
  };
  for (const Case& k : {Case{"refused", false, WSAECONNREFUSED}, Case{"accepted", true, 0}}) {
    SCOPED_TRACE(k.name);
    notes.clear();
    // A bound port that does not listen refuses; it stays bound so nobody else takes it.
    Socket target = keep(open_stream_socket());
    ASSERT_EQ(bind_socket(target, make_addr(kLoopback, 0)), 0);
    if (k.listening) {
      ASSERT_EQ(listen_socket(target, 4), 0);
    }
    SockAddr4 a;
    ASSERT_EQ(socket_name(target, &a), 0);

    Socket c = keep(open_stream_socket());
    ASSERT_EQ(async_select(c, window, kSocketMessage, kOutbound), 0);
    int rc = connect_socket(c, make_addr(kLoopback, net_to_host16(a.port)));
    if (rc == SOCKET_ERROR) {
      EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
    }
    ASSERT_TRUE(pump_until([&] { return count(c, FD_CONNECT) == 1; }));
    settle();
    EXPECT_EQ(count(c, FD_CONNECT), 1);
    EXPECT_EQ(notes[static_cast<std::size_t>(first(c, FD_CONNECT))].error, k.error);
    EXPECT_EQ(count(c, FD_CLOSE), 0);
    if (k.error != 0) {
      EXPECT_EQ(count(c, FD_WRITE), 0);
    } else {
      EXPECT_EQ(count(c, FD_WRITE), 1);
      EXPECT_LT(first(c, FD_CONNECT), first(c, FD_WRITE));
    }
  }
}

TEST_F(SocketTest, CompletedConnectSurvivesARegistrationBeforeDelivery) {
  std::uint16_t port = 0;
  listener(&port);
  Socket c = keep(open_stream_socket());
  ASSERT_EQ(async_select(c, window, kSocketMessage, kOutbound), 0);
  connect_socket(c, make_addr(kLoopback, port));
  // Let the loop see the completion and queue FD_CONNECT, then register again before it
  // is dispatched: the one report of the connect must still arrive, once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  SockAddr4 peer;
  while (peer_name(c, &peer) != 0 && std::chrono::steady_clock::now() < deadline) sleep_ms(1);
  detail::poll_descriptors_now();
  ASSERT_EQ(async_select(c, window, kSocketMessage, kOutbound), 0);
  ASSERT_TRUE(pump_until([&] { return count(c, FD_CONNECT) == 1; }));
  settle();
  EXPECT_EQ(count(c, FD_CONNECT), 1);
  EXPECT_EQ(notes[static_cast<std::size_t>(first(c, FD_CONNECT))].error, 0);
  EXPECT_LT(first(c, FD_CONNECT), last(c, FD_WRITE));
}

TEST_F(SocketTest, FdAcceptIsReEnabledByAccept) {
  std::uint16_t port = 0;
  Socket l = listener(&port);
  Socket first_client = client(port);  // waits before the registration
  ASSERT_EQ(async_select(l, window, kSocketMessage, kListener), 0);
  ASSERT_TRUE(pump_until([&] { return count(l, FD_ACCEPT) == 1; }));
  client(port);  // a second one arrives: FD_ACCEPT was posted, not re-enabled
  settle();
  EXPECT_EQ(count(l, FD_ACCEPT), 1);

  SockAddr4 peer;
  Socket a1 = keep(accept_socket(l, &peer));
  ASSERT_NE(a1, INVALID_SOCKET);
  EXPECT_EQ(peer.address, kLoopback);
  SockAddr4 client_name;
  ASSERT_EQ(socket_name(first_client, &client_name), 0);
  EXPECT_EQ(peer.port, client_name.port);
  ASSERT_TRUE(pump_until([&] { return count(l, FD_ACCEPT) == 2; }));  // another waits
  Socket a2 = keep(accept_socket(l, nullptr));
  ASSERT_NE(a2, INVALID_SOCKET);
  settle();
  EXPECT_EQ(count(l, FD_ACCEPT), 2);  // none waits now
  EXPECT_EQ(accept_socket(l, nullptr), INVALID_SOCKET);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  EXPECT_EQ(count(l, FD_WRITE), 0);  // never for a listener
  EXPECT_EQ(count(l, FD_READ), 0);

  client(port);
  ASSERT_TRUE(pump_until([&] { return count(l, FD_ACCEPT) == 3; }));
}

// A handler as the listeners' are: up to `batch` accepts per FD_ACCEPT, until one would block.
struct AcceptHandler {
  Socket listener = 0;
  int batch = ACCEPT_BATCH;
  std::vector<Socket> accepted;
  std::vector<int> first_failures;  // an accept that failed first thing after its notice
  std::vector<int> failures;
  void operator()(const Note& n) {
    if (n.socket != listener || n.event != FD_ACCEPT) return;
    for (int i = 0; i < batch; ++i) {
      Socket a = accept_socket(listener, nullptr);
      if (a == INVALID_SOCKET) {
        (i == 0 ? first_failures : failures).push_back(last_error());
        return;
      }
      accepted.push_back(a);
    }
  }
};

TEST_F(SocketTest, OneNoticeTakesTheWaitingConnectionsAndNoNeedlessNoticeFollows) {
  for (int batch : {ACCEPT_BATCH, 2}) {
    SCOPED_TRACE(batch);
    notes.clear();
    std::uint16_t port = 0;
    Socket l = listener(&port);
    AcceptHandler handler{l, batch};
    on_note = [&](const Note& n) { handler(n); };
    for (int i = 0; i < 5; ++i) client(port);
    ASSERT_EQ(async_select(l, window, kSocketMessage, kListener), 0);
    ASSERT_TRUE(pump_until([&] { return handler.accepted.size() == 5u; }));
    settle();
    // Each notice the handler got found a connection; the batch that took the last one left
    // the notice posted after its first accept undelivered.
    EXPECT_EQ(count(l, FD_ACCEPT), (5 + batch - 1) / batch);
    EXPECT_TRUE(handler.first_failures.empty()) << handler.first_failures.front();
    // The next client still gets its notice, and only one.
    client(port);
    ASSERT_TRUE(pump_until([&] { return handler.accepted.size() == 6u; }));
    settle();
    EXPECT_EQ(count(l, FD_ACCEPT), (5 + batch - 1) / batch + 1);
    EXPECT_TRUE(handler.first_failures.empty());
    for (Socket a : handler.accepted) keep(a);
    on_note = nullptr;
  }
}

TEST_F(SocketTest, TheListenQueueIsAtLeastTheSystemsLargest) {
  std::uint16_t port = 0;
  Socket l = keep(open_stream_socket());
  ASSERT_EQ(bind_socket(l, make_addr(kLoopback, 0)), 0);
  ASSERT_EQ(listen_socket(l, 5), 0);  // asks for 5
  SockAddr4 a;
  ASSERT_EQ(socket_name(l, &a), 0);
  port = net_to_host16(a.port);
  int somaxconn = 0;
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fscanf(f, "%d", &somaxconn), 1);
  std::fclose(f);
  // A listening socket's send queue column is its backlog.
  std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "'";
  FILE* ss = popen(command.c_str(), "r");
  ASSERT_NE(ss, nullptr);
  char state[32] = {};
  long recv_q = -1, backlog = -1;
  ASSERT_EQ(std::fscanf(ss, "%31s %ld %ld", state, &recv_q, &backlog), 3);
  pclose(ss);
  EXPECT_STREQ(state, "LISTEN");
  EXPECT_GE(backlog, somaxconn);
  EXPECT_GE(backlog, 500);
}

// No descriptor is left: an accept fails, and the waiting client must not wait for another
// one to connect. The listener is woken when a descriptor is freed, and never spins meanwhile.
TEST_F(SocketTest, AnAcceptOutOfDescriptorsIsNoticedAgainWhenOneIsFreed) {
  std::uint16_t port = 0;
  Socket l = listener(&port);
  AcceptHandler handler{l};
  on_note = [&](const Note& n) { handler(n); };
  ASSERT_EQ(async_select(l, window, kSocketMessage, kListener), 0);
  Socket spare_socket = open_stream_socket();
  ASSERT_NE(spare_socket, INVALID_SOCKET);
  File spare_file("/dev/null", FileMode::read);
  ASSERT_TRUE(spare_file.is_open());
  for (int i = 0; i < 2; ++i) client(port);
  // The lowest free descriptor number becomes the limit: no new one can be made.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  ASSERT_TRUE(pump_until([&] { return !handler.first_failures.empty(); }));
  EXPECT_EQ(handler.first_failures.front(), WSAEMFILE);
  settle();
  EXPECT_EQ(count(l, FD_ACCEPT), 1);  // not posted again while nothing was freed: no spin
  EXPECT_TRUE(handler.accepted.empty());

  // A socket closed: one more client gets in, then the accept fails again.
  close_socket(spare_socket);
  ASSERT_TRUE(pump_until([&] { return handler.accepted.size() == 1u; }));
  settle();
  EXPECT_EQ(count(l, FD_ACCEPT), 2);
  // A file closed does the same for the other waiting client.
  spare_file.close();
  ASSERT_TRUE(pump_until([&] { return handler.accepted.size() == 2u; }));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  settle();
  EXPECT_EQ(count(l, FD_ACCEPT), 3);
  // Descriptors to spare again: the next client is taken as usual.
  client(port);
  ASSERT_TRUE(pump_until([&] { return handler.accepted.size() == 3u; }));
  for (Socket a : handler.accepted) keep(a);
  on_note = nullptr;
}

TEST_F(SocketTest, AcceptedSocketInheritsTheRegistration) {
  std::uint16_t port = 0;
  Socket l = listener(&port);
  ASSERT_EQ(async_select(l, window, kSocketMessage, kListener), 0);
  Socket c = client(port);
  send_all(c, "early");
  ASSERT_TRUE(pump_until([&] { return count(l, FD_ACCEPT) == 1; }));
  Socket a = keep(accept_socket(l, nullptr));
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_TRUE(pump_until([&] { return count(a, FD_WRITE) == 1 && count(a, FD_READ) == 1; }));
  // Non-blocking like its listener, and its later events come the same way.
  char buffer[16];
  EXPECT_EQ(recv_socket(a, buffer, sizeof buffer), 5);
  EXPECT_EQ(recv_socket(a, buffer, sizeof buffer), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  close_socket(c);
  ASSERT_TRUE(pump_until([&] { return count(a, FD_CLOSE) == 1; }));
  EXPECT_EQ(count(a, FD_ACCEPT), 0);
}

TEST_F(SocketTest, NoOldNotificationReachesASocketThatReusedTheDescriptor) {
  Socket c, s;
  pair(c, s);
  send_all(c, "stale");
  ASSERT_TRUE(wait_bytes(s, 5));
  ASSERT_EQ(async_select(s, window, kSocketMessage, kOutbound), 0);  // FD_READ and FD_WRITE queued now
  ASSERT_EQ(close_socket(s), 0);
  Socket reused = keep(open_stream_socket());
  ASSERT_EQ(reused, s) << "the system did not hand out the same number; the test means nothing";
  ASSERT_EQ(async_select(reused, window, kSocketMessage, kOutbound), 0);  // fresh: nothing holds
  settle();
  EXPECT_EQ(count_for(reused), 0);
  EXPECT_EQ(close_socket(s), 0);
  EXPECT_EQ(close_socket(s), SOCKET_ERROR);  // closed twice: not a socket of ours any more
  EXPECT_EQ(last_error(), WSAENOTSOCK);
}

TEST_F(SocketTest, DescriptorsAreNotStarvedByABusyQueue) {
  Socket c, s;
  pair(c, s);
  ASSERT_EQ(async_select(s, window, kSocketMessage, kReadClose), 0);
  pump_messages();
  // A handler that keeps the queue busy: each message posts the next, so every pump finds one
  // waiting. Halfway, data arrives (the handler waits until the kernel holds it); its FD_READ
  // must not wait for the chain.
  struct Chain {
    Socket client, server;
    int at = 0;
  };
  static Chain chain;
  chain = Chain{c, s, 0};
  int chain_when_read = -1;
  on_note = [&](const Note& n) {
    if (n.event == FD_READ && chain_when_read < 0) chain_when_read = chain.at;
  };
  register_class("busyloop", [](Hwnd w, unsigned m, WParam wp, LParam) -> LResult {
    if (m != WM_USER) return 0;
    chain.at = static_cast<int>(wp);
    if (wp == 100) {
      send_socket(chain.client, "news", 4);
      wait_bytes(chain.server, 4);
    }
    if (wp < 5000) post_message(w, WM_USER, wp + 1, 0);
    return 0;
  });
  Hwnd busy = create_window("busyloop", 0, "");
  post_message(busy, WM_USER, 0, 0);
  for (int pumps = 0; chain.at < 5000 && pumps < 10000; ++pumps) pump_messages();
  destroy_window(busy);
  EXPECT_EQ(chain.at, 5000);
  ASSERT_GE(chain_when_read, 100);
  EXPECT_LE(chain_when_read, 101);  // the next pump's round of the descriptors
}

TEST_F(SocketTest, DatagramsPostReadPerReceive) {
  Socket r = keep(open_datagram_socket());
  ASSERT_EQ(bind_socket(r, make_addr(kLoopback, 0)), 0);
  SockAddr4 to;
  ASSERT_EQ(socket_name(r, &to), 0);
  ASSERT_EQ(async_select(r, window, kSocketMessage, FD_READ | FD_WRITE), 0);
  ASSERT_TRUE(pump_until([&] { return count(r, FD_WRITE) == 1; }));  // a datagram socket can send

  Socket t = keep(open_datagram_socket());
  ASSERT_EQ(send_to_socket(t, "one", 3, to), 3);
  ASSERT_EQ(send_to_socket(t, "twotwo", 6, to), 6);
  ASSERT_TRUE(pump_until([&] { return count(r, FD_READ) == 1; }));
  ASSERT_TRUE(wait_bytes(r, 3));
  settle();
  EXPECT_EQ(count(r, FD_READ), 1);
  char buffer[16];
  SockAddr4 from;
  EXPECT_EQ(recv_from_socket(r, buffer, sizeof buffer, &from), 3);  // short, yet another waits
  SockAddr4 t_name;
  ASSERT_EQ(socket_name(t, &t_name), 0);
  EXPECT_EQ(from.port, t_name.port);
  ASSERT_TRUE(pump_until([&] { return count(r, FD_READ) == 2; }));
  // Too small a buffer: as on Windows, WSAEMSGSIZE and the datagram is gone.
  EXPECT_EQ(recv_from_socket(r, buffer, 2, nullptr), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEMSGSIZE);
  settle();
  EXPECT_EQ(count(r, FD_READ), 2);
  EXPECT_EQ(recv_from_socket(r, buffer, sizeof buffer, nullptr), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  EXPECT_EQ(count(r, FD_CLOSE), 0);
}

TEST_F(SocketTest, ErrorsAreWindowsNumbers) {
  std::uint16_t port = 0;
  listener(&port);
  Socket again = keep(open_stream_socket());
  EXPECT_EQ(bind_socket(again, make_addr(kLoopback, port)), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEADDRINUSE);

  Socket lonely = keep(open_stream_socket());
  char byte = 0;
  EXPECT_EQ(send_socket(lonely, &byte, 1), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAENOTCONN);
  EXPECT_EQ(recv_socket(lonely, &byte, 1), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAENOTCONN);

  // 0 and -1 are never sockets, and nothing is done to them.
  for (Socket none : {0, -1}) {
    EXPECT_EQ(close_socket(none), SOCKET_ERROR);
    EXPECT_EQ(last_error(), WSAENOTSOCK);
    EXPECT_EQ(async_select(none, window, kSocketMessage, kReadClose), SOCKET_ERROR);
    EXPECT_EQ(last_error(), WSAENOTSOCK);
  }

  Socket closed_port = keep(open_stream_socket());
  ASSERT_EQ(bind_socket(closed_port, make_addr(kLoopback, 0)), 0);
  SockAddr4 a;
  ASSERT_EQ(socket_name(closed_port, &a), 0);
  Socket blocking = keep(open_stream_socket());
  EXPECT_EQ(connect_socket(blocking, a), SOCKET_ERROR);  // a blocking connect answers itself
  EXPECT_EQ(last_error(), WSAECONNREFUSED);

  struct Case {
    int error;
    int wsa;
  };
  for (const Case& k : {Case{EAGAIN, WSAEWOULDBLOCK}, Case{EINPROGRESS, WSAEWOULDBLOCK},
                        Case{ECONNRESET, WSAECONNRESET}, Case{EPIPE, WSAECONNRESET},
                        Case{ENOBUFS, WSAENOBUFS}, Case{ENOMEM, WSAENOBUFS}, Case{EADDRINUSE, WSAEADDRINUSE},
                        Case{ECONNREFUSED, WSAECONNREFUSED}, Case{ETIMEDOUT, WSAETIMEDOUT},
                        Case{ENOTCONN, WSAENOTCONN}, Case{EBADF, WSAENOTSOCK}, Case{ENOTSOCK, WSAENOTSOCK},
                        Case{EHOSTUNREACH, WSAEHOSTUNREACH}, Case{ENETUNREACH, WSAENETUNREACH},
                        Case{EMFILE, WSAEMFILE}, Case{EISCONN, WSAEISCONN}, Case{EALREADY, WSAEALREADY}}) {
    EXPECT_EQ(detail::wsa_error_from_errno(k.error), k.wsa) << k.error;
  }
}

// A connect the system cannot give a local address is reported as no buffer space, which is
// what the proxy answers with a redirect. The kernel's answer is had here by a second socket
// that would make the same pair of addresses as a first; with no port left it is the same.
TEST_F(SocketTest, ConnectWithoutALocalAddressIsNoBufferSpace) {
  std::uint16_t port = 0;
  listener(&port);
  Socket first = keep(open_stream_socket());
  ASSERT_EQ(set_reuse_address(first, true), 0);
  ASSERT_EQ(bind_socket(first, make_addr(kLoopback, 0)), 0);
  SockAddr4 a;
  ASSERT_EQ(socket_name(first, &a), 0);
  std::uint16_t local = net_to_host16(a.port);
  ASSERT_EQ(connect_socket(first, make_addr(kLoopback, port)), 0);
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    Socket second = keep(open_stream_socket());
    ASSERT_EQ(set_reuse_address(second, true), 0);
    ASSERT_EQ(bind_socket(second, make_addr(kLoopback, local)), 0);
    if (registered) {
      ASSERT_EQ(async_select(second, window, kSocketMessage, kOutbound), 0);
    }
    EXPECT_EQ(connect_socket(second, make_addr(kLoopback, port)), SOCKET_ERROR);
    EXPECT_EQ(last_error(), WSAENOBUFS);
  }
  // The seam gives the same answer without the kernel, once per count.
  Socket seamed = keep(open_stream_socket());
  detail::fail_next_connects(WSAENOBUFS, 1);
  EXPECT_EQ(connect_socket(seamed, make_addr(kLoopback, port)), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAENOBUFS);
  EXPECT_EQ(connect_socket(seamed, make_addr(kLoopback, port)), 0);
}

// A busy network needs many descriptors: the layer takes the most the system allows.
TEST_F(SocketTest, TheDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  rlimit lowered = files;
  lowered.rlim_cur = files.rlim_max < 256 ? files.rlim_max : 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  detail::raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, files.rlim_max);
  EXPECT_EQ(now.rlim_max, files.rlim_max);
}

TEST_F(SocketTest, AddressesAndOptions) {
  EXPECT_EQ(format_ipv4(parse_ipv4("192.168.10.20")), "192.168.10.20");
  EXPECT_EQ(parse_ipv4("127.0.0.1"), host_to_net32(0x7F000001u));
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "a.b.c.d", "1.2.3.4 x"}) EXPECT_EQ(parse_ipv4(bad), INADDR_NONE_NET) << bad;
  EXPECT_EQ(parse_ipv4(nullptr), INADDR_NONE_NET);
  SockAddr4 a = make_addr(parse_ipv4("10.0.0.1"), 8080);
  EXPECT_EQ(a.family, 2);
  EXPECT_EQ(net_to_host16(a.port), 8080);

  Socket s = keep(open_stream_socket());
  EXPECT_EQ(set_dont_linger(s), 0);
  EXPECT_EQ(set_linger(s, 5), 0);
  EXPECT_EQ(set_oob_inline(s, true), 0);
  EXPECT_EQ(set_send_buffer(s, 0), 0);
  EXPECT_EQ(set_reuse_address(s, true), 0);
  Socket d = keep(open_datagram_socket());
  EXPECT_EQ(set_broadcast(d, true), 0);
  EXPECT_EQ(set_linger(0, 1), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAENOTSOCK);
}

int watch_calls[2];
void watch_one(int, std::uint32_t, void*) { ++watch_calls[0]; }
void watch_two(int, std::uint32_t, void*) { ++watch_calls[1]; }

TEST_F(SocketTest, LoopWatchCallsTheLatestHandlerUntilUnwatched) {
  Socket r = keep(open_datagram_socket());
  ASSERT_EQ(bind_socket(r, make_addr(kLoopback, 0)), 0);
  SockAddr4 to;
  ASSERT_EQ(socket_name(r, &to), 0);
  Socket t = keep(open_datagram_socket());
  char buffer[8];
  watch_calls[0] = watch_calls[1] = 0;

  ASSERT_TRUE(detail::loop_watch(r, EPOLLIN | EPOLLET, watch_one, nullptr));
  send_to_socket(t, "a", 1, to);
  ASSERT_TRUE(pump_until([] { return watch_calls[0] == 1; }));
  recv_from_socket(r, buffer, sizeof buffer, nullptr);

  ASSERT_TRUE(detail::loop_watch(r, EPOLLIN | EPOLLET, watch_two, nullptr));  // replaces
  send_to_socket(t, "b", 1, to);
  ASSERT_TRUE(pump_until([] { return watch_calls[1] == 1; }));
  recv_from_socket(r, buffer, sizeof buffer, nullptr);
  EXPECT_EQ(watch_calls[0], 1);

  detail::loop_unwatch(r);
  send_to_socket(t, "c", 1, to);
  ASSERT_TRUE(wait_bytes(r, 1));
  settle();
  EXPECT_EQ(watch_calls[0], 1);
  EXPECT_EQ(watch_calls[1], 1);
  EXPECT_FALSE(detail::loop_watch(-1, EPOLLIN, watch_one, nullptr));
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

// A lingering close of a registered (non-blocking) socket must not hold the engine for the
// linger time behind a peer that does not read; what was queued still arrives.
TEST_F(SocketTest, LingeringCloseOfANonBlockingSocketDoesNotWait) {
  Socket c, s;
  pair(c, s);
  // Default buffers: a few megabytes wait in the kernel when the peer stops reading, which is
  // what makes Linux's lingering close wait.
  ASSERT_EQ(async_select(c, window, kSocketMessage, FD_WRITE | FD_CLOSE), 0);
  ASSERT_EQ(set_linger(c, 12), 0);
  std::string block(65536, 'L');
  long sent = 0;
  for (;;) {
    int n = send_socket(c, block.data(), static_cast<int>(block.size()));
    if (n == SOCKET_ERROR) break;
    sent += n;
    ASSERT_LT(sent, 256L << 20) << "never blocked";
  }
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(close_socket(c), 0);
  // Blocking would take the whole 12 s; the bound is far from both.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  std::vector<char> sink(65536);
  long received = 0;
  for (;;) {
    int n = recv_socket(s, sink.data(), static_cast<int>(sink.size()));
    if (n <= 0) {
      EXPECT_EQ(n, 0) << last_error();  // an orderly end, not a reset
      break;
    }
    received += n;
  }
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

// A pattern that shows a lost, doubled or reordered byte.
std::string pattern(std::size_t n, int seed) {
  std::string data(n, 0);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + (i >> 10) + static_cast<std::size_t>(seed));
  return data;
}

// Reads what s holds now, without blocking for more once something came.
std::string drain_now(Socket s) {
  std::string got;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    int n = static_cast<int>(::recv(s, buffer.data(), buffer.size(), MSG_DONTWAIT));
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Two connections: bytes come in on `in` (written at `source`) and move on to `out` (read at
// `sink`). `in` and `out` are registered, so non-blocking.
class MoveTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    pair(source, in);
    pair(out, sink);
    ASSERT_EQ(async_select(in, window, kSocketMessage, kReadClose), 0);
    ASSERT_EQ(async_select(out, window, kSocketMessage, FD_WRITE | FD_CLOSE), 0);
  }
  // Writes what `source` takes now of `data` past `offered`.
  void offer(const std::string& data, std::size_t& offered) {
    if (offered >= data.size()) return;
    int n = static_cast<int>(::send(source, data.data() + offered, data.size() - offered, MSG_DONTWAIT));
    if (n > 0) offered += static_cast<std::size_t>(n);
  }
  Socket source = 0, in = 0, out = 0, sink = 0;
  std::vector<char> rest = std::vector<char>(32767);
};

TEST_F(MoveTest, BytesArriveIntactAndEachMoveIsOneReceive) {
  std::string data = pattern(300000, 1);
  std::string got;
  std::size_t offered = 0;
  ASSERT_TRUE(pump_until([&] {
    offer(data, offered);
    int sent = -1, error = -1;
    int n = move_stream_bytes(in, out, 32767, rest.data(), &sent, &error);
    if (n > 0) {
      EXPECT_LE(n, 32767);
      EXPECT_EQ(sent, n);
      EXPECT_EQ(error, 0);
    } else {
      EXPECT_EQ(n, SOCKET_ERROR);
      EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
    }
    got += drain_now(sink);
    return got.size() >= data.size();
  }));
  EXPECT_TRUE(got == data);
}

// A move re-enables FD_READ as a receive does: posted again while data is left, not when the
// move took the last of it.
TEST_F(MoveTest, FdReadComesAgainOnlyWhileDataIsLeft) {
  send_all(source, pattern(1000, 2));
  ASSERT_TRUE(wait_bytes(in, 1000));
  ASSERT_TRUE(pump_until([&] { return count(in, FD_READ) == 1; }));
  int sent = -1, error = -1;
  EXPECT_EQ(move_stream_bytes(in, out, 100, rest.data(), &sent, &error), 100);
  ASSERT_TRUE(pump_until([&] { return count(in, FD_READ) == 2; }));
  EXPECT_EQ(move_stream_bytes(in, out, 32767, rest.data(), &sent, &error), 900);
  settle();
  EXPECT_EQ(count(in, FD_READ), 2);
  std::string got;
  ASSERT_TRUE(pump_until([&] { got += drain_now(sink); return got.size() == 1000; }));
  EXPECT_TRUE(got == pattern(1000, 2));
}

// Within a batch the layer does not ask what is left: the next move tells. A batch move that
// took the last byte may leave one spurious FD_READ, which that move answers with would-block.
TEST_F(MoveTest, ABatchMoveLeavesTheCountToTheNextMove) {
  send_all(source, pattern(1000, 4));
  ASSERT_TRUE(wait_bytes(in, 1000));
  ASSERT_TRUE(pump_until([&] { return count(in, FD_READ) == 1; }));
  int sent = -1, error = -1;
  EXPECT_EQ(move_stream_bytes(in, out, 32767, rest.data(), &sent, &error, true), 1000);
  EXPECT_EQ(move_stream_bytes(in, out, 32767, rest.data(), &sent, &error, true), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEWOULDBLOCK);
  settle();
  int reads = count(in, FD_READ);
  EXPECT_LE(reads, 2);
  send_all(source, "more");
  ASSERT_TRUE(pump_until([&] { return count(in, FD_READ) > reads; }));
  EXPECT_EQ(move_stream_bytes(in, out, 32767, rest.data(), &sent, &error, true), 4);
  std::string got;
  ASSERT_TRUE(pump_until([&] { got += drain_now(sink); return got.size() == 1004; }));
  EXPECT_TRUE(got == pattern(1000, 4) + "more");
}

// When `out` is full the undelivered part of the receive comes back in `rest`, in order, and
// room coming back is an FD_WRITE. Nothing stays behind in the system to reach another socket.
TEST_F(MoveTest, AFullDestinationHandsBackTheRest) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(set_send_buffer(out, 0), 0);
  std::string data = pattern(2 << 20, 3);
  std::size_t offered = 0;
  std::string moved;  // everything `in` gave, delivered or handed back
  std::string held;
  ASSERT_TRUE(pump_until([&] {
    offer(data, offered);
    int sent = -1, error = -1;
    int n = move_stream_bytes(in, out, 32767, rest.data(), &sent, &error);
    if (n <= 0) return false;
    moved.append(data, moved.size(), static_cast<std::size_t>(n));
    if (sent == n) return false;
    EXPECT_EQ(error, WSAEWOULDBLOCK);
    EXPECT_LT(sent, n);
    held.assign(rest.data(), static_cast<std::size_t>(n - sent));
    return true;
  }));
  int writes = count(out, FD_WRITE);
  // The rest is the tail of what was taken.
  ASSERT_LE(held.size(), moved.size());
  EXPECT_TRUE(moved.compare(moved.size() - held.size(), held.size(), held) == 0);
  // What reached the sink is exactly the part before it.
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    got += drain_now(sink);
    return got.size() == moved.size() - held.size() && count(out, FD_WRITE) > writes;
  }));
  EXPECT_TRUE(got == moved.substr(0, got.size()));
  // Another connection's move gives only its own bytes.
  Socket source2, in2;
  pair(source2, in2);
  ASSERT_EQ(async_select(in2, window, kSocketMessage, kReadClose), 0);
  send_all(source2, "second");
  ASSERT_TRUE(wait_bytes(in2, 6));
  int sent = -1, error = -1;
  EXPECT_EQ(move_stream_bytes(in2, out, 32767, rest.data(), &sent, &error), 6);
  EXPECT_EQ(sent, 6);
  std::string tail;
  ASSERT_TRUE(pump_until([&] { tail += drain_now(sink); return tail.size() >= 6; }));
  EXPECT_EQ(tail, "second");
}

TEST_F(MoveTest, TheEndOfTheSourceAndAGoneDestination) {
  // An orderly end reads as 0, and FD_CLOSE follows.
  send_all(source, "last words");
  ASSERT_EQ(shutdown_socket(source, SD_SEND), 0);
  std::string got;
  int sent = -1, error = -1;
  ASSERT_TRUE(pump_until([&] {
    int n = move_stream_bytes(in, out, 32767, rest.data(), &sent, &error);
    if (n > 0) {
      EXPECT_EQ(sent, n);
    }
    got += drain_now(sink);
    return n == 0;
  }));
  ASSERT_TRUE(pump_until([&] { got += drain_now(sink); return count(in, FD_CLOSE) == 1 && got.size() >= 10; }));
  EXPECT_EQ(got, "last words");

  // A destination whose peer reset: the send error is told, the bytes come back, no signal
  // ends the process.
  Socket source2, in2;
  pair(source2, in2);
  ASSERT_EQ(async_select(in2, window, kSocketMessage, kReadClose), 0);
  ASSERT_EQ(set_linger(sink, 0), 0);
  ASSERT_EQ(close_socket(sink), 0);
  ASSERT_TRUE(pump_until([&] { return count(out, FD_CLOSE) == 1; }));
  send_all(source2, "nobody hears");
  ASSERT_TRUE(wait_bytes(in2, 12));
  EXPECT_EQ(move_stream_bytes(in2, out, 32767, rest.data(), &sent, &error), 12);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(error, WSAECONNRESET);
  EXPECT_EQ(std::string(rest.data(), 12), "nobody hears");
}

// Urgent data on the way: a move does what a receive does at the mark, inline or not, and
// every FD_READ answered by one move gets all of the stream through.
TEST_F(MoveTest, UrgentDataGoesThroughAsAReceiveWould) {
  struct Case {
    bool inline_urgent;
    const char* stream;
  };
  for (const Case& k : {Case{true, "abcXdef"}, Case{false, "abcdef"}}) {
    SCOPED_TRACE(k.inline_urgent ? "inline" : "not inline");
    Socket source2, in2;
    urgent_pair(source2, in2, k.inline_urgent);
    std::string wanted = k.stream;
    std::string got;
    int answered = 0;
    ASSERT_TRUE(pump_until([&] {
      if (count(in2, FD_READ) > answered) {
        answered = count(in2, FD_READ);
        int sent = -1, error = -1;
        int n = move_stream_bytes(in2, out, 32767, rest.data(), &sent, &error);
        if (n > 0) {
          EXPECT_EQ(sent, n);
        }
      }
      got += drain_now(sink);
      return got.size() >= wanted.size();
    })) << "moved so far: " << got;
    EXPECT_EQ(got, wanted);

    // The same before the loop has seen the urgent data's edge: moves one after the other,
    // with no pumping between, still get past the mark.
    send_all(source2, "ghi");
    ASSERT_EQ(send_socket(source2, "Y", 1, 1 /* MSG_OOB */), 1);
    send_all(source2, "jkl");
    wanted = k.inline_urgent ? "ghiYjkl" : "ghijkl";
    ASSERT_TRUE(wait_bytes(in2, 3));
    got.clear();
    for (int i = 0; i < 10 && got.size() < wanted.size(); ++i) {
      int sent = -1, error = -1;
      move_stream_bytes(in2, out, 32767, rest.data(), &sent, &error);
      sleep_ms(1);
      got += drain_now(sink);
    }
    EXPECT_EQ(got, wanted);
  }
}

TEST_F(MoveTest, BadArguments) {
  int sent = -1, error = -1;
  EXPECT_EQ(move_stream_bytes(in, 12345, 10, rest.data(), &sent, &error), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAENOTSOCK);
  EXPECT_EQ(move_stream_bytes(in, out, 10, nullptr, &sent, &error), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEFAULT);
}

}  // namespace
}  // namespace qp

// SOCKS 4, 4a and 5 through the engine with loopback peers: the requests and their replies,
// connect failures, BIND with the right and the wrong host, the UDP association, bad input in
// every state, the negotiation time-out, and passwords kept out of the trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/timeouts.h"
#include "dialup/inactivity.h"
#include "platform/clock.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/socks.h"
#include "services/socks_request.h"
#include "services_fixture.h"

using namespace qp;
using qp::testing::Listener;
using qp::testing::Peer;
using qp::testing::ServicesTest;
using qp::testing::UdpPeer;
using qp::testing::read_file;
using qp::testing::write_file;

namespace {

// Taking ints lets a test write values above 127, such as 255, and push_back keeps zero bytes that
// a C string literal would cut off when turned into a std::string.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// High byte first, as SOCKS sends ports: 443 gives 1, 187. The shift binds tighter than the mask,
// so no inner brackets are needed.
std::string port_bytes(int port) { return bytes({port >> 8 & 255, port & 255}); }
const std::string LOOPBACK = bytes({127, 0, 0, 1});

// --- the parser on its own ------------------------------------------------------------------

SocksParse parse_v4(const std::string& s, SocksRequest* r) {
  // The length goes along with the pointer because requests hold zero bytes, so the parser cannot
  // look for a terminator to find the end of what has arrived.
  return parse_socks4_request(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), r);
}
SocksParse parse_v5(const std::string& s, SocksRequest* r) {
  return parse_socks5_request(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), r);
}

TEST(SocksParser, Version4AndItsCutAndOverlongForms) {
  struct Case {
    // The member hides the function bytes() inside the struct alone; the initialisers below stand
    // outside it and still call the function.
    std::string bytes;
    SocksParse expect;
    const char* host;
  } cases[] = {
      {bytes({4, 1, 0, 80}) + LOOPBACK + "user" + std::string(1, 0), SocksParse::done, ""},
      {bytes({4, 1, 0, 80}) + LOOPBACK + "user", SocksParse::need_more, ""},  // the user id's zero to come
      {bytes({4, 1, 0, 0}) + bytes({0, 0, 0}), SocksParse::need_more, ""},    // a zero byte inside the fixed part
      {bytes({4, 1, 0, 80, 0, 0, 0, 9}) + std::string(1, 0) + "web.test" + std::string(1, 0), SocksParse::done,
       "web.test"},
      {bytes({4, 1, 0, 80, 0, 0, 0, 9}) + std::string(1, 0) + "web.te", SocksParse::need_more, ""},
      {bytes({4, 1, 0, 80, 0, 0, 0, 9}) + std::string(2, 0), SocksParse::bad, ""},  // 4a without a name
      {bytes({4, 1, 0, 80}) + LOOPBACK + std::string(300, 'u') + std::string(1, 0), SocksParse::bad, ""},
      {bytes({4, 1, 0, 80}) + LOOPBACK + std::string(300, 'u'), SocksParse::bad, ""},
      {bytes({5, 1, 0}), SocksParse::bad, ""},
  };
  for (const Case& k : cases) {
    // The size labels a failing case, since the bytes themselves are not printable: 13 is the
    // first case (8 fixed, 4 of user id, 1 zero) and 18 the finished 4a one.
    SCOPED_TRACE(k.bytes.size());
    SocksRequest r;
    EXPECT_EQ(parse_v4(k.bytes, &r), k.expect);
    // The parsed fields are compared for finished requests alone. Every such case here is written
    // with port 80, and plain version 4 leaves the host name empty.
    if (k.expect == SocksParse::done) {
      // The length must take in the closing zeros, or the leftover would be taken for the client's
      // first data.
      EXPECT_EQ(r.length, static_cast<int>(k.bytes.size()));
      EXPECT_STREQ(r.host.data(), k.host);
      EXPECT_EQ(r.port, 80);
    }
  }
}

TEST(SocksParser, Version5MethodsAndRequests) {
  bool no_auth = true;
  int consumed = 0;
  // Each call writes to the same two variables, so they have to be checked before the next call.
  auto methods = [&](const std::string& s) {
    return parse_socks5_methods(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), &no_auth,
                                &consumed);
  };
  EXPECT_EQ(methods(bytes({5, 2, 2, 0})), SocksParse::done);
  EXPECT_TRUE(no_auth);
  // Two bytes of head plus two methods. The caller needs this count to find a request that arrived
  // in the same block.
  EXPECT_EQ(consumed, 4);
  // Being done means that the list is complete, not that a method suits: offering method 2 alone
  // parses well and reports through no_auth that it cannot be served.
  EXPECT_EQ(methods(bytes({5, 1, 2})), SocksParse::done);
  EXPECT_FALSE(no_auth);
  // A count of 255 calls for 257 bytes and 102 are there, so the parser must wait and not read
  // beyond the block.
  EXPECT_EQ(methods(bytes({5, 255}) + std::string(100, 0)), SocksParse::need_more);  // NMETHODS 255, 100 sent

  struct Case {
    std::string bytes;
    SocksParse expect;
  } cases[] = {
      {bytes({5, 1, 0, 1}) + LOOPBACK + port_bytes(80), SocksParse::done},
      {bytes({5, 1, 0, 1}) + LOOPBACK + bytes({0}), SocksParse::need_more},
      {bytes({5, 1, 0, 3, 1, 'a'}) + port_bytes(80), SocksParse::done},  // 8 bytes: shorter than an IPv4 request
      {bytes({5, 1, 0, 3, 0}) + port_bytes(80), SocksParse::done},        // an empty name (refused by the caller)
      {bytes({5, 1, 0, 3, 255}) + std::string(255, 'n') + port_bytes(80), SocksParse::done},
      {bytes({5, 1, 0, 3, 255}) + std::string(200, 'n'), SocksParse::need_more},
      {bytes({5, 1, 0, 3, 3, 'a', 0, 'b'}) + port_bytes(80), SocksParse::bad},  // a zero inside the name
      {bytes({5, 1, 0, 4}) + std::string(16, 1) + port_bytes(80), SocksParse::done},
      {bytes({5, 1, 0, 9}) + LOOPBACK + port_bytes(80), SocksParse::bad_address},
      {bytes({4, 1, 0, 1}), SocksParse::bad},
  };
  // The address type sets the length, so no single minimum fits: IPv4 takes 4 + 4 + 2 = 10 bytes,
  // a name 4 + 1 + its length + 2, and IPv6 4 + 16 + 2 = 22.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes.size());
    SocksRequest r;
    EXPECT_EQ(parse_v5(k.bytes, &r), k.expect);
    if (k.expect == SocksParse::done) EXPECT_EQ(r.length, static_cast<int>(k.bytes.size()));
  }
  SocksRequest r;
  // The longest name a one-byte length can give. strlen finding 255 shows that the host buffer
  // also had room for the terminator, and port 443 shows that the two bytes after the name were
  // read from the right place.
  ASSERT_EQ(parse_v5(bytes({5, 1, 0, 3, 255}) + std::string(255, 'n') + port_bytes(443), &r), SocksParse::done);
  EXPECT_EQ(std::strlen(r.host.data()), 255u);
  EXPECT_EQ(r.port, 443);
}

TEST(SocksParser, PasswordsAreFoundAloneAndBehindMethods) {
  // The password block is version 1, a length and the user name, then a length and the password.
  // It must be recognised both at the start of a block and after a method list, because a client
  // may send the two together.
  auto holds = [](const std::string& s) {
    return socks_block_holds_password(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  };
  EXPECT_TRUE(holds(bytes({1, 4}) + "user" + bytes({6}) + "secret"));
  EXPECT_TRUE(holds(bytes({5, 1, 2, 1, 4}) + "user" + bytes({6}) + "secret"));
  EXPECT_FALSE(holds(bytes({5, 2, 0, 2})));
  // Here the byte after the method list is 5, the start of a request, and not the 1 that opens a
  // password block.
  EXPECT_FALSE(holds(bytes({5, 1, 0, 5, 1, 0, 1}) + LOOPBACK + port_bytes(80)));
}

// --- the engine ----------------------------------------------------------------------------

class Socks : public ServicesTest {
 protected:
  // The base class sets up first, and the address variable is in place before the services start.
  void SetUp() override {
    ServicesTest::SetUp();
    // The outward address (for BIND and the association's outward socket) is on loopback too.
    setenv("QUELLPORT_ADDRESSES", "127.0.0.1", 1);
    // Another process can take the port between free_port() and the start, so a failed start is
    // cleared away and tried again with a new port, five times at most. With no user-defined
    // services, SOCKS lands in slot 3.
    for (int attempt = 0; attempt < 5 && socks_slot_ < 0; ++attempt) {
      port_ = free_port();
      set("ProxyServices", "usesocks", 1);
      set("ProxyServices", "socksport", port_);
      start_all_services();
      if (service_table[3].listener != 0) socks_slot_ = 3;
      else halt_everything();
    }
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can rely
    // on a running service and a valid port_.
    ASSERT_EQ(socks_slot_, 3);
  }
  // Environment variables belong to the whole process and would carry over into the next test.
  // Unsetting the hosts variable does no harm in tests that did not set it.
  void TearDown() override {
    unsetenv("QUELLPORT_HOSTS_FILE");
    unsetenv("QUELLPORT_ADDRESSES");
    ServicesTest::TearDown();
  }
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns one.
  Peer client() {
    Peer p = Peer::connect_to(port_);
    EXPECT_TRUE(p.valid());
    return p;
  }
  // Reads exactly n bytes (or whatever came before the end).
  std::string read_n(Peer& p, std::size_t n) {
    // The string lives outside the lambda so that a reply arriving in pieces adds up over several
    // passes. The result of the wait is not checked; a caller sees a time-out as a string that is
    // too short.
    std::string got;
    pump_until([&] { bool open = p.read_some(got); return got.size() >= n || !open; });
    return got;
  }
  // Whatever arrives before the end is thrown away, so tests that also compare the last reply
  // write this loop out themselves.
  bool ends(Peer& p) {
    std::string got;
    return pump_until([&] { return !p.read_some(got); });
  }
  // Method selection done, ready for a version 5 request.
  Peer v5_client() {
    // The method reply is read off here, so the next read_n() begins with the answer to the
    // request.
    Peer p = client();
    EXPECT_TRUE(p.send_all(this, bytes({5, 1, 0})));
    EXPECT_EQ(read_n(p, 2), bytes({5, 0}));
    return p;
  }
  // address_part brings its own type byte, and for a name its length too: {1} + LOOPBACK, or {3,
  // 8} + "web.test". The leading 5, 1, 0 (version, CONNECT, reserved) happens to equal a list
  // offering method 0, which is why some tests send those three bytes twice running.
  std::string v5_connect(const std::string& address_part, int port) {
    return bytes({5, 1, 0}) + address_part + port_bytes(port);
  }
  // Circuits are released while messages are handled, so the count has to be awaited and not just
  // read once.
  bool no_circuits_left() {
    return pump_until([] { return active_circuits() == 0; });
  }
  // The file is written before the variable points to it. setenv copies its value, so the
  // temporary string may go away after the call.
  void hosts(const std::string& text) {
    write_file(folder_.file("hosts.test"), text);
    setenv("QUELLPORT_HOSTS_FILE", folder_.file("hosts.test").c_str(), 1);
  }
  int port_ = 0;
  // -1 means not started yet; SetUp's loop runs on this value.
  int socks_slot_ = -1;
};

// A connection to 127.0.0.1:port from `address`.
Peer connect_from(const char* address, int port) {
  // The port of `from` stays zero, so the system picks one. Binding before connecting is what
  // fixes the source address the proxy sees, and that is what the BIND tests compare.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr(address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket still blocks here. The system completes the handshake for a listening socket by
  // itself, so connect returns without the engine being pumped. Non-blocking mode comes
  // afterwards, so that later reads cannot stall the pumping.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return Peer();
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Peer(fd);
}

// Relays "ping" up and "pong" down through an established tunnel.
void exchange(Socks* t, Peer& client, Peer& server) {
  // A failed ASSERT leaves this helper but not the test that called it. Both waits compare for
  // equality, so stray bytes left unread in either direction make them fail.
  ASSERT_TRUE(client.send_all(t, "ping"));
  std::string got;
  ASSERT_TRUE(t->pump_until([&] { server.read_some(got); return got == "ping"; }));
  ASSERT_TRUE(server.send_all(t, "pong"));
  got.clear();
  ASSERT_TRUE(t->pump_until([&] { client.read_some(got); return got == "pong"; }));
}

TEST_F(Socks, Version4ConnectAnswersOnlyOnceTheUserIdHasEnded) {
  // The request is cut inside the user id: all eight fixed bytes and "us" are there, but not the
  // closing zero. The proxy must neither answer nor leave its first state until the rest arrives.
  Listener target;
  Peer c = client();
  ASSERT_TRUE(c.send_all(this, bytes({4, 1}) + port_bytes(target.port()) + LOOPBACK + "us"));
  pump_for(100);
  std::string early;
  c.read_some(early);
  EXPECT_EQ(early, "");
  EXPECT_EQ(first_circuit()->socks_state, SOCKS_NEW);
  // The zero is added as a counted string, because one written inside a literal would be lost in
  // the conversion.
  ASSERT_TRUE(c.send_all(this, std::string("er") + std::string(1, 0)));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = target.accept_one(); return server.valid(); }));
  // The grant is 0, 90, two port bytes and four address bytes; the port bytes are left unchecked.
  std::string grant = read_n(c, 8);
  ASSERT_EQ(grant.size(), 8u);
  EXPECT_EQ(grant.substr(0, 2), bytes({0, 90}));
  EXPECT_EQ(grant.substr(4), LOOPBACK);  // the machine address
  EXPECT_EQ(first_circuit()->socks_state, SOCKS4_CONNECTED);
  EXPECT_TRUE(has_line(" SOCKS V4 command", CAT_SOCKS));
  // The second round shows that the tunnel goes on relaying after data has passed both ways.
  exchange(this, c, server);
  exchange(this, c, server);
}

TEST_F(Socks, Version5ConnectWithTheRequestAndDataInTheSameBlockAsTheMethods) {
  Listener target;
  Peer c = client();
  // Some clients send everything at once; nothing of it may be lost.
  ASSERT_TRUE(c.send_all(this, bytes({5, 2, 2, 0}) + v5_connect(bytes({1}) + LOOPBACK, target.port()) + "early"));
  // Two bytes answer the methods and ten the request. The 19 bytes sent are 4 of methods, 10 of
  // request and 5 of data, so the proxy must keep what follows each part it has used.
  std::string replies = read_n(c, 12);
  EXPECT_EQ(replies, bytes({5, 0, 5, 0, 0, 1}) + LOOPBACK + port_bytes(target.port()));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = target.accept_one(); return server.valid(); }));
  std::string got;
  ASSERT_TRUE(pump_until([&] { server.read_some(got); return got == "early"; }));
  exchange(this, c, server);
}

// A tunnel half-closes as a mapping does: the client's end goes on to the server, and the
// server's reply still comes back.
TEST_F(Socks, AClientThatHalfClosesStillGetsItsReply) {
  // The order matters: the question, the client's end, the answer, then the server's end. A proxy
  // that dropped the circuit at the first end would lose the answer.
  Listener target;
  Peer c = v5_client();
  ASSERT_TRUE(c.send_all(this, v5_connect(bytes({1}) + LOOPBACK, target.port())));
  ASSERT_EQ(read_n(c, 10).substr(0, 2), bytes({5, 0}));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = target.accept_one(); return server.valid(); }));
  ASSERT_TRUE(c.send_all(this, "question"));
  ::shutdown(c.fd(), SHUT_WR);
  std::string asked;
  ASSERT_TRUE(pump_until([&] { return !server.read_some(asked); }));  // the end arrives after the bytes
  EXPECT_EQ(asked, "question");
  ASSERT_TRUE(server.send_all(this, "answer"));
  server.close_now();
  std::string got;
  EXPECT_TRUE(pump_until([&] { return !c.read_some(got); }));
  EXPECT_EQ(got, "answer");
  EXPECT_TRUE(no_circuits_left());
}

TEST_F(Socks, Version5ConnectToANameTheProxyResolves) {
  Listener target;
  // The name has to be in the hosts file before the request is sent, since the proxy looks it up
  // when it handles the request.
  hosts("127.0.0.1 web.test\n");
  Peer c = v5_client();
  ASSERT_TRUE(c.send_all(this, v5_connect(bytes({3, 8}) + "web.test", target.port())));
  // The reply carries the address the name resolved to, not the name.
  EXPECT_EQ(read_n(c, 10), bytes({5, 0, 0, 1}) + LOOPBACK + port_bytes(target.port()));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = target.accept_one(); return server.valid(); }));
  exchange(this, c, server);
  EXPECT_TRUE(has_line(" SOCKS V5 command", CAT_SOCKS));
  EXPECT_TRUE(has_line(" SOCKS connecting to web.test", CAT_SOCKS));
}

TEST_F(Socks, FailedConnectsGetTheirRepliesAndTheNextClientIsServed) {
  hosts("127.0.0.1 web.test\n");
  // A free port with no listener behind it, so that the connect is refused at once.
  int refused = free_port();
  const std::string v5_failure = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* what;
    std::string request;
    // The whole output up to the close. For version 5 it starts with the method reply 5, 0, and
    // the second byte after that is the reply code: 1 for a general failure, 7 for the command, 8
    // for the IPv6 address. The unknown name gets the method reply and then just the end.
    std::string reply;  // then the end
  } cases[] = {
      {"v4 refused", bytes({4, 1}) + port_bytes(refused) + LOOPBACK + std::string(1, 0),
       bytes({0, 91}) + port_bytes(refused) + LOOPBACK},
      {"v5 refused", bytes({5, 1, 0}) + v5_connect(bytes({1}) + LOOPBACK, refused), bytes({5, 0}) + v5_failure},
      {"v5 unknown name", bytes({5, 1, 0}) + v5_connect(bytes({3, 9}) + "nowhere.x", 80), bytes({5, 0})},
      {"v5 empty name", bytes({5, 1, 0}) + v5_connect(bytes({3, 0}), 80), bytes({5, 0}) + v5_failure},
      {"v5 port 0", bytes({5, 1, 0}) + v5_connect(bytes({1}) + LOOPBACK, 0), bytes({5, 0}) + v5_failure},
      {"v5 IPv6", bytes({5, 1, 0}) + v5_connect(bytes({4}) + std::string(15, 0) + bytes({1}), 80),
       bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"v5 address type 9", bytes({5, 1, 0, 5, 1, 0, 9}) + LOOPBACK + port_bytes(80),
       bytes({5, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"v5 command 9", bytes({5, 1, 0, 5, 9, 0, 1}) + LOOPBACK + port_bytes(80),
       bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
  };
  // One listener serves the follow-up client of each case, and its connection is accepted every
  // time so that none is left waiting for the next round.
  Listener target;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Peer c = client();
    ASSERT_TRUE(c.send_all(this, k.request));
    std::string got;
    EXPECT_TRUE(pump_until([&] { return !c.read_some(got); }));
    // Comparing after the end has come also shows that nothing was sent beyond the expected reply.
    EXPECT_EQ(got, k.reply);
    EXPECT_TRUE(no_circuits_left());
    // The service goes on.
    Peer next = v5_client();
    ASSERT_TRUE(next.send_all(this, v5_connect(bytes({1}) + LOOPBACK, target.port())));
    EXPECT_EQ(read_n(next, 10).substr(0, 2), bytes({5, 0}));
    Peer server;
    ASSERT_TRUE(pump_until([&] { server = target.accept_one(); return server.valid(); }));
  }
}

TEST_F(Socks, OnlyNoAuthenticationIsAccepted) {
  Peer c = client();
  ASSERT_TRUE(c.send_all(this, bytes({5, 1, 2})));
  // 0xFF tells the client that none of its methods is acceptable.
  EXPECT_EQ(read_n(c, 2), bytes({5, 0xFF}));
  EXPECT_EQ(active_circuits(), 1u);  // the client is expected to close
  c.close_now();
  EXPECT_TRUE(no_circuits_left());
}

TEST_F(Socks, PasswordsStayOutOfTheTrace) {
  set("options", "log", 1);
  // Logging is switched on before the client connects, so that the trace covers the whole
  // exchange.
  Peer c = client();
  ASSERT_TRUE(c.send_all(this, bytes({5, 1, 2})));
  EXPECT_EQ(read_n(c, 2), bytes({5, 0xFF}));
  // A client that sends its user name and password all the same.
  ASSERT_TRUE(c.send_all(this, bytes({1, 5}) + "alice" + bytes({11}) + "Sesame-Word"));
  // Waiting for the close makes sure the block with the password has been dealt with before the
  // trace is read.
  EXPECT_TRUE(ends(c));
  std::string trace = read_file(trace_file_path());
  // Without this check an empty trace would pass the next one.
  EXPECT_NE(trace.find("read "), std::string::npos);
  EXPECT_EQ(trace.find("Sesame-Word"), std::string::npos);
}

TEST_F(Socks, BindVersion4TakesOnlyTheNamedHost) {
  for (bool right_host : {true, false}) {
    SCOPED_TRACE(right_host);
    Peer c = client();
    ASSERT_TRUE(c.send_all(this, bytes({4, 2}) + port_bytes(21) + LOOPBACK + std::string(1, 0)));
    std::string first = read_n(c, 8);
    ASSERT_EQ(first.substr(0, 2), bytes({0, 90}));
    EXPECT_EQ(first.substr(4), LOOPBACK);  // the outward address (the machine's, as the test sets it)
    // The casts keep bytes above 127 from turning negative where char is signed. Bytes 195 and 80
    // give 195 * 256 + 80 = 50000.
    int bound = static_cast<unsigned char>(first[2]) << 8 | static_cast<unsigned char>(first[3]);
    // The peer that connects back, from 127.0.0.1 or from another address.
    Peer back = connect_from(right_host ? "127.0.0.1" : "127.0.0.2", bound);
    if (right_host) {
      EXPECT_EQ(read_n(c, 8), bytes({0, 90}) + port_bytes(21) + LOOPBACK);
      exchange(this, c, back);
      c.close_now();
      EXPECT_TRUE(ends(back));  // the client's end reaches the peer, whose own end closes the circuit
      back.close_now();
    } else {
      std::string got;
      EXPECT_TRUE(pump_until([&] { return !c.read_some(got); }));
      // The wrong host gives 91 in place of 90, and then both the client and the caller are
      // closed.
      EXPECT_EQ(got, bytes({0, 91}) + port_bytes(21) + LOOPBACK);
      EXPECT_TRUE(ends(back));
    }
    EXPECT_TRUE(no_circuits_left());
  }
}

TEST_F(Socks, BindVersion5ReportsTheConnectingHostAndHoldsEarlyData) {
  Peer c = v5_client();
  ASSERT_TRUE(c.send_all(this, bytes({5, 2, 0, 1, 0, 0, 0, 0}) + port_bytes(0)));
  std::string first = read_n(c, 10);
  ASSERT_EQ(first.substr(0, 4), bytes({5, 0, 0, 1}));
  int bound = static_cast<unsigned char>(first[8]) << 8 | static_cast<unsigned char>(first[9]);
  // There is no tunnel yet to carry these bytes, so the proxy has to hold them until the peer
  // arrives.
  ASSERT_TRUE(c.send_all(this, "early"));  // before anyone has connected back
  Peer back = Peer::connect_to(bound);
  ASSERT_TRUE(back.valid());
  // The peer's port was picked by the system, so it is asked for here and compared with the port
  // in the second reply. ntohs is needed because port_bytes() expects host order.
  sockaddr_in mine{};
  socklen_t n = sizeof mine;
  ::getsockname(back.fd(), reinterpret_cast<sockaddr*>(&mine), &n);
  EXPECT_EQ(read_n(c, 10), bytes({5, 0, 0, 1}) + LOOPBACK + port_bytes(ntohs(mine.sin_port)));
  std::string got;
  ASSERT_TRUE(pump_until([&] { back.read_some(got); return got == "early"; }));
  exchange(this, c, back);
}

// A version 5 BIND that names the host to come takes no other (one naming 0.0.0.0 takes any).
TEST_F(Socks, BindVersion5NamingAHostRefusesAnother) {
  Peer c = v5_client();
  ASSERT_TRUE(c.send_all(this, bytes({5, 2, 0, 1}) + LOOPBACK + port_bytes(21)));
  std::string first = read_n(c, 10);
  ASSERT_EQ(first.substr(0, 4), bytes({5, 0, 0, 1}));
  // The listening port sits in bytes 8 and 9 of the reply, after the four head bytes and the IPv4
  // address.
  Peer wrong = connect_from("127.0.0.2", static_cast<unsigned char>(first[8]) << 8 | static_cast<unsigned char>(first[9]));
  ASSERT_TRUE(wrong.valid());
  std::string got;
  EXPECT_TRUE(pump_until([&] { return !c.read_some(got); }));
  // The second reply is a general failure with address and port zero, and it must arrive before
  // the close.
  EXPECT_EQ(got, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(ends(wrong));
  EXPECT_TRUE(no_circuits_left());
}

// A SOCKS circuit's end does not hang up the line: only mail and news clients do.
TEST_F(Socks, AClosedTunnelNeverArmsTheHangUpTimer) {
  Listener target;
  set("smtp", "dis", 1);
  // With the clock frozen, time moves by the explicit advance below and not with the speed of the
  // machine.
  test_clock::freeze(true);
  // A timer left over from earlier would spoil the result, so it is removed before the flag is set
  // by hand.
  kill_timer(service_window, HANGUP_TIMER);
  inactivity.running = 1;
  {
    // The inner block ends the lives of both peers, and so the tunnel, before the time is moved
    // on.
    Peer c = v5_client();
    ASSERT_TRUE(c.send_all(this, v5_connect(bytes({1}) + LOOPBACK, target.port())));
    EXPECT_EQ(read_n(c, 10).substr(0, 2), bytes({5, 0}));
    Peer at_target;
    ASSERT_TRUE(pump_until([&] { at_target = target.accept_one(); return at_target.valid(); }));
  }  // both ends close
  EXPECT_TRUE(no_circuits_left());
  test_clock::advance(3100);
  pump_messages();
  // Had the circuit's end armed the timer, 3.1 seconds would have let it run out; the flag still
  // being 1 shows that it did not.
  EXPECT_EQ(inactivity.running, 1);
  // Clock and flag are shared by the whole program and must be put back for the tests that follow.
  test_clock::reset();
  inactivity.running = 0;
}

// Garbage in every state of the negotiation: each circuit ends, the service goes on, and a
// client that says too little is closed once its time is up.
TEST_F(Socks, BadRequestsInEveryStateEndTheirCircuits) {
  // Sent in front of some cases to bring the circuit into the state where it expects a version 5
  // request.
  const std::string methods = bytes({5, 1, 0});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"version 7", bytes({7, 1, 2, 3})},
      {"v4 command 9", bytes({4, 9, 0, 80}) + LOOPBACK + std::string(1, 0)},
      {"v4 user id too long", bytes({4, 1, 0, 80}) + LOOPBACK + std::string(400, 'x')},
      {"v5 request of version 4", methods + bytes({4, 1, 0, 1}) + LOOPBACK + port_bytes(80)},
      {"v4 after v5 methods", methods + bytes({4, 1, 0, 80}) + LOOPBACK + std::string(1, 0)},
      {"random", std::string("\x05\xff") + std::string(255, '\x01') + std::string(40000, 'z')},
  };
  // Each case has to leave no circuit behind, which also gives the next one a fresh start.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Peer c = client();
    c.send_all(this, k.bytes);  // the proxy may close before all is sent
    EXPECT_TRUE(ends(c));
    EXPECT_TRUE(no_circuits_left());
  }
  // Cut requests wait, and are closed at the end of their time.
  test_clock::freeze(true);
  // The peers are kept in a vector so that their connections stay open; a peer going out of scope
  // would end its circuit from the client's side and prove nothing about the time limit.
  std::vector<Peer> waiting;
  // Three ways of stopping short: 3 of the 8 fixed bytes, 2 of 255 methods, and 1 of 200 name
  // characters.
  for (const std::string& cut : {bytes({4, 1, 0}), bytes({5, 255, 0, 0}), methods + bytes({5, 1, 0, 3, 200, 'a'})}) {
    waiting.push_back(client());
    ASSERT_TRUE(waiting.back().send_all(this, cut));
  }
  // All three must be accepted while the clock stands still, so that their waiting time starts
  // before the advance.
  ASSERT_TRUE(pump_until([] { return active_circuits() == 3; }));
  pump_for(50);
  // A short request alone is no reason to close, so after a further 50 ms of pumping all three are
  // still there.
  EXPECT_EQ(active_circuits(), 3u);
  // The two extra steps of timer resolution carry the clock clearly past the limit, not just up to
  // it.
  test_clock::advance(wait_limit_ms(Wait::handshake) + 2 * TIMEOUT_RESOLUTION_MS);
  for (Peer& p : waiting) EXPECT_TRUE(ends(p));
  EXPECT_TRUE(no_circuits_left());
  test_clock::reset();
}

// --- the UDP association ------------------------------------------------------------------

TEST_F(Socks, UdpAssociationCarriesWholeDatagramsForItsClientOnly) {
  // This TCP connection has to stay open throughout, because the association lives as long as it
  // does.
  Peer control = v5_client();
  // Command 3 asks for the association. Address and port are zero, so the client does not say in
  // advance where its datagrams will come from.
  ASSERT_TRUE(control.send_all(this, bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
  std::string reply = read_n(control, 10);
  ASSERT_EQ(reply.substr(0, 4), bytes({5, 0, 0, 1}));
  EXPECT_EQ(reply.substr(4, 4), LOOPBACK);  // the machine address
  int relay = static_cast<unsigned char>(reply[8]) << 8 | static_cast<unsigned char>(reply[9]);
  // The stranger has a loopback address of its own, so the proxy can tell it from the player by
  // address.
  UdpPeer player("127.0.0.1"), target("127.0.0.1"), stranger("127.0.0.5");
  // Two reserved bytes, fragment number 0, address type 1, then address and port: 10 bytes. The
  // same header fits the way back, where it names the sender, since that is the target again.
  std::string header = bytes({0, 0, 0, 1}) + LOOPBACK + port_bytes(target.port());
  auto arrives = [&](UdpPeer& at, std::string* got, int* from = nullptr) {
    return pump_until([&] { return at.receive(got, from); }, 2000);
  };
  // Out and back.
  player.send_to(relay, header + "hello");
  std::string got;
  int outward_port = 0;
  // The port the target sees as the sender is the proxy's outward socket, and answers have to go
  // there.
  ASSERT_TRUE(arrives(target, &got, &outward_port));
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(has_line(" UDP SOCKS connection", CAT_SOCKS));
  target.send_to(outward_port, "world");
  ASSERT_TRUE(arrives(player, &got));
  EXPECT_EQ(got, header + "world");
  // A fragment and a stranger's datagram are dropped; the association goes on.
  player.send_to(relay, bytes({0, 0, 1, 1}) + LOOPBACK + port_bytes(target.port()) + "fragment");
  stranger.send_to(relay, header + "intruder");
  pump_for(200);
  // An empty result after the pause means that neither datagram reached the target.
  EXPECT_EQ(target.receive(), "");
  // A large datagram goes whole both ways.
  std::string large(60000, 'L');
  // With its header this makes 60010 bytes, still below the 65507 that a UDP datagram over IPv4
  // can carry. A buffer that is too small would show up as a cut text.
  player.send_to(relay, header + large);
  ASSERT_TRUE(arrives(target, &got));
  EXPECT_EQ(got, large);
  target.send_to(outward_port, large);
  ASSERT_TRUE(arrives(player, &got));
  EXPECT_EQ(got, header + large);
  // A named target is resolved.
  hosts("127.0.0.1 echo.test\n");
  // Address type 3 puts a length byte, 9, and the name where the four address bytes stood. The
  // hosts file is set with the association already running, so the lookup belongs to this
  // datagram.
  player.send_to(relay, bytes({0, 0, 0, 3, 9}) + "echo.test" + port_bytes(target.port()) + "named");
  ASSERT_TRUE(arrives(target, &got));
  EXPECT_EQ(got, "named");
  // The association ends with its TCP connection, sockets and all.
  control.close_now();
  EXPECT_TRUE(no_circuits_left());
}

}  // namespace

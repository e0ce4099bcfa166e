// The PNA proxy and the SLP listener: the header parser on its own, then the proxy with a
// loopback stream server: the header in two receives, TCP only, the player's UDP port put
// back by the proxy's own, a server that refuses, bad headers; and SLP datagrams read on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/event_log.h"
#include "core/timeouts.h"
#include "platform/clock.h"
#include "services/pna_header.h"
#include "services/slp.h"
#include "services_fixture.h"

using namespace qp;
using qp::testing::Listener;
using qp::testing::Peer;
using qp::testing::ServicesTest;
using qp::testing::UdpPeer;

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string record(int opcode, const std::string& value) {
  int l = static_cast<int>(value.size()) + 1;
  return bytes({l >> 8, l & 255, opcode}) + value;
}
std::string u16(int v) { return bytes({v >> 8 & 255, v & 255}); }

PnaParse parse(const std::string& s, PnaHeader* h) {
  return parse_pna_header(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), h);
}

TEST(PnaHeaderParser, RecordsAreReadOnlyWhenWholeAndNeverPastTheirLength) {
  std::string good = record(2, "stream.test") + record(6, "ignored") + record(3, u16(7070)) + record(4, u16(3)) +
                     record(5, bytes({1})) + record(0, "") + "REQUEST";
  PnaHeader h;
  ASSERT_EQ(parse(good, &h), PnaParse::done);
  EXPECT_STREQ(h.host.data(), "stream.test");  // the record after the host leaves it as it is
  EXPECT_EQ(h.port, 7070);
  EXPECT_EQ(h.udp_port_position, 3);
  EXPECT_EQ(h.tcp_only, 1);
  EXPECT_EQ(good.substr(static_cast<std::size_t>(h.request_start)), "REQUEST");
  for (std::size_t cut = 0; cut < good.size() - 7; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(parse(good.substr(0, cut), &h), PnaParse::need_more);
  }
  struct Case {
    std::string bytes;
    PnaParse expect;
  } cases[] = {
      {bytes({0xFF, 0xFF, 2}) + "short", PnaParse::need_more},  // a length past the buffer
      {record(9, "x"), PnaParse::bad_opcode},
      {bytes({0, 0}), PnaParse::bad_opcode},                    // no opcode
      {record(3, bytes({1})), PnaParse::bad_opcode},            // a port of one byte
      {record(2, std::string(256, 'h')), PnaParse::bad},
      {record(2, std::string(255, 'h')) + record(0, ""), PnaParse::done},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes.size());
    EXPECT_EQ(parse(k.bytes, &h), k.expect);
  }
}

class Pna : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    setenv("QUELLPORT_ADDRESSES", "127.0.0.1", 1);
    // With SOCKS and DNS off, PNA takes the slot after SOCKS's.
    for (int attempt = 0; attempt < 5 && !service_table[4].listener; ++attempt) {
      port_ = free_port();
      set("ProxyServices", "usepna", 1);
      set("ProxyServices", "pnaport", port_);
      start_all_services();
      if (!service_table[4].listener) halt_everything();
    }
    ASSERT_EQ(service_table[4].pna_flag, 1);
  }
  void TearDown() override {
    unsetenv("QUELLPORT_ADDRESSES");
    ServicesTest::TearDown();
  }
  std::string read_n(Peer& p, std::size_t n) {
    std::string got;
    pump_until([&] { bool open = p.read_some(got); return got.size() >= n || !open; });
    return got;
  }
  // A header naming the server, with the player's UDP port at offset 4 of the request.
  std::string header(int server_port, bool tcp_only) {
    return record(2, "127.0.0.1") + record(3, u16(server_port)) + record(4, u16(4)) + record(5, bytes({tcp_only})) +
           record(0, "");
  }
  int port_ = 0;
};

const std::string HEADER_COMPLETE = bytes({0, 2, 1, 1});
const std::string CONNECTED = bytes({0, 4, 6, 0, 'O', 'K'});

TEST_F(Pna, HeaderInTwoReceivesAndDatagramsToThePlayersPort) {
  Listener server;
  UdpPeer player_udp, stream_source;
  Peer player = Peer::connect_to(port_);
  std::string request = "PNA " + u16(player_udp.port()) + " play";
  std::string all = header(server.port(), false) + request;
  ASSERT_TRUE(player.send_all(this, all.substr(0, 9)));
  pump_for(50);
  std::string early;
  player.read_some(early);
  EXPECT_EQ(early, "");  // nothing before the end record
  ASSERT_TRUE(player.send_all(this, all.substr(9)));
  EXPECT_EQ(read_n(player, 10), HEADER_COMPLETE + CONNECTED);
  Peer upstream;
  ASSERT_TRUE(pump_until([&] { upstream = server.accept_one(); return upstream.valid(); }));
  std::string got;
  ASSERT_TRUE(pump_until([&] { upstream.read_some(got); return got.size() >= request.size(); }));
  // The request names the proxy's datagram port in place of the player's.
  ASSERT_EQ(got.size(), request.size());
  EXPECT_EQ(got.substr(0, 4), "PNA ");
  EXPECT_EQ(got.substr(6), " play");
  int proxy_port = static_cast<unsigned char>(got[4]) << 8 | static_cast<unsigned char>(got[5]);
  EXPECT_NE(proxy_port, player_udp.port());
  for (const char* datagram : {"frame-1", "frame-2"}) {
    stream_source.send_to(proxy_port, datagram);
    std::string d;
    ASSERT_TRUE(pump_until([&] { d = player_udp.receive(); return !d.empty(); }));
    EXPECT_EQ(d, datagram);
  }
  // The TCP side relays both ways.
  ASSERT_TRUE(upstream.send_all(this, "stream-ok"));
  got.clear();
  ASSERT_TRUE(pump_until([&] { player.read_some(got); return got == "stream-ok"; }));
  // The player's end reaches the server, whose own end closes the circuit.
  player.close_now();
  EXPECT_TRUE(pump_until([&] { return !upstream.read_some(got); }));
  upstream.close_now();
  EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
}

// TCP only, or no place named for the player's port: no datagram socket, the request unchanged.
TEST_F(Pna, WithoutADatagramRelayTheRequestGoesUnchanged) {
  Listener server;
  const std::string no_position = record(2, "127.0.0.1") + record(3, u16(server.port())) + record(0, "");
  for (const std::string& head : {header(server.port(), true), no_position}) {
    SCOPED_TRACE(head.size());
    Peer player = Peer::connect_to(port_);
    std::string request = "PNA " + u16(4242) + " play";
    ASSERT_TRUE(player.send_all(this, head + request));
    EXPECT_EQ(read_n(player, 10), HEADER_COMPLETE + CONNECTED);
    Peer upstream;
    ASSERT_TRUE(pump_until([&] { upstream = server.accept_one(); return upstream.valid(); }));
    std::string got;
    ASSERT_TRUE(pump_until([&] { upstream.read_some(got); return got.size() >= request.size(); }));
    EXPECT_EQ(got, request);
    EXPECT_EQ(first_circuit()->pna_server_socket, 0);
    player.close_now();
    upstream.close_now();
    EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
  }
}

TEST_F(Pna, BadHeadersAndARefusingServerEndTheirCircuits) {
  int closed = free_port();
  struct Case {
    const char* what;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"server refuses", header(closed, true) + "req", HEADER_COMPLETE + bytes({0, 7, 6, 1, 'E', 'r', 'r', 'o', 'r'})},
      {"no host", record(3, u16(80)) + record(0, ""), ""},
      {"no port", record(2, "127.0.0.1") + record(0, ""), ""},
      {"host too long", record(2, std::string(300, 'h')), ""},
      {"header past the buffer", record(6, std::string(40000, 'x')), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Peer player = Peer::connect_to(port_);
    player.send_all(this, k.bytes);
    std::string got;
    EXPECT_TRUE(pump_until([&] { return !player.read_some(got); }));
    EXPECT_EQ(got, k.reply);
    EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
  }
  // An unknown opcode leaves the circuit waiting, until its time is up.
  test_clock::freeze(true);
  Peer player = Peer::connect_to(port_);
  ASSERT_TRUE(player.send_all(this, record(9, "?")));
  pump_for(50);
  EXPECT_EQ(active_circuits(), 1u);
  test_clock::advance(wait_limit_ms(Wait::handshake) + 2 * TIMEOUT_RESOLUTION_MS);
  std::string got;
  EXPECT_TRUE(pump_until([&] { return !player.read_some(got); }));
  EXPECT_EQ(active_circuits(), 0u);
  test_clock::reset();
}

TEST_F(ServicesTest, SlpListensOnTheSeamsPortAndKeepsReading) {
  int port = free_udp_port();
  setenv("QUELLPORT_SLP_PORT", std::to_string(port).c_str(), 1);
  set("ProxyServices", "useslp", 1);
  start_all_services();
  unsetenv("QUELLPORT_SLP_PORT");
  ASSERT_EQ(service_table[4].slp_flag, 1);
  ASSERT_NE(service_table[4].listener, 0);
  EXPECT_EQ(service_table[4].local_port, port);
  EXPECT_TRUE(has_line(" SLP service started on port " + std::to_string(port), CAT_PNA));
  UdpPeer sender;
  for (int i = 0; i < 5; ++i) sender.send_to(port, "slp datagram");
  EXPECT_TRUE(pump_until([&] { return bytes_waiting(service_table[4].listener) == 0; }));
  sender.send_to(port, "one more");
  EXPECT_TRUE(pump_until([&] { return bytes_waiting(service_table[4].listener) == 0; }));
  EXPECT_EQ(sender.receive(), "");  // nothing is ever sent
}

}  // namespace

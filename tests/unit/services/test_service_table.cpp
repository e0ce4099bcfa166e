// The service table: positional slots, start conditions, lines and rows, halting, moving and
// restarting, and the slot choices where the table runs out.
#include <algorithm>
#include <cstdio>

#include "core/event_log.h"
#include "services/relay_engine.h"
#include "services_fixture.h"

using namespace qp;
using qp::testing::ServicesTest;

namespace {

class ServiceTable : public ServicesTest {
 protected:
  // User-defined service n as a plain mapping to 127.0.0.1.
  void user_service(int n, int local_port, int use = 1, int ftp = 0) {
    char key[32];
    std::snprintf(key, sizeof key, "gateway%d", n);
    set("services", key, "127.0.0.1");
    std::snprintf(key, sizeof key, "locport%d", n);
    set("services", key, local_port);
    std::snprintf(key, sizeof key, "gwport%d", n);
    set("services", key, 7);
    std::snprintf(key, sizeof key, "use%d", n);
    set("services", key, use);
    std::snprintf(key, sizeof key, "ftp%d", n);
    set("services", key, ftp);
  }
  static bool has_row(const char* name) {
    const auto& rows = connections_rows();
    return std::any_of(rows.begin(), rows.end(), [&](const ConnectionsRow& r) { return r.name == name; });
  }
};

TEST_F(ServiceTable, SpecialServicesFollowTheUserDefinedOnes) {
  struct Case {
    int users;        // user-defined entries configured
    int disabled;     // entry number written with use 0, or -1
    int socks, dns, pna;
    int expect_socks_slot, expect_dns_slot, expect_pna_slot;
  };
  const Case cases[] = {
      {0, -1, 1, 1, 1, 3, 4, 5},
      {3, 1, 1, 1, 1, 6, 7, 8},
      {2, -1, 0, 1, 1, -1, 6, 7},  // no SOCKS: its slot 5 stays empty, DNS takes 6
      {1, -1, 0, 0, 1, -1, -1, 5},  // the step to the next slot is taken only by a started kind
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.users);
    delete_section("services");
    for (int n = 0; n < k.users; ++n) user_service(n, free_port(), n == k.disabled ? 0 : 1);
    set("ProxyServices", "usesocks", k.socks);
    set("ProxyServices", "socksport", free_port());
    set("ProxyServices", "usedns", k.dns);
    set("ProxyServices", "dnsint", free_udp_port());
    set("ProxyServices", "usepna", k.pna);
    set("ProxyServices", "pnaport", free_port());
    EXPECT_EQ(start_all_services(), k.users > 0 ? 1 : 0);
    for (int n = 0; n < k.users; ++n)
      EXPECT_EQ(service_table[3 + n].listener != 0, n != k.disabled) << "user-defined slot " << 3 + n;
    for (int i = 3; i < SERVICE_SLOTS; ++i) {
      EXPECT_EQ(service_table[i].socks_flag == 1, i == k.expect_socks_slot) << i;
      EXPECT_EQ(service_table[i].dns_flag == 1, i == k.expect_dns_slot) << i;
      EXPECT_EQ(service_table[i].pna_flag == 1, i == k.expect_pna_slot) << i;
    }
    if (k.expect_socks_slot > 0) {
      EXPECT_NE(service_table[k.expect_socks_slot].listener, 0);
    }
    if (k.expect_dns_slot > 0) {
      // The DNS service has its permanent circuit on its own socket.
      RelayCircuit* c = circuit_by_socket(service_table[k.expect_dns_slot].listener);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->dns_mark, 1);
      EXPECT_EQ(c->listener, service_table[k.expect_dns_slot].listener);
    }
    halt_everything();
    EXPECT_EQ(active_circuits(), 0u);
  }
}

TEST_F(ServiceTable, ListStopsAtTheFirstMissingGateway) {
  user_service(0, free_port());
  user_service(2, free_port());  // after a gap: never read
  set("ProxyServices", "usesocks", 1);
  set("ProxyServices", "socksport", free_port());
  EXPECT_EQ(start_all_services(), 1);
  EXPECT_NE(service_table[3].listener, 0);
  EXPECT_EQ(service_table[4].socks_flag, 1);  // SOCKS right after the list
  EXPECT_EQ(service_table[5].listener, 0);
}

TEST_F(ServiceTable, MailServicesStartWithTheirLinesAndRows) {
  int smtp = free_port(), pop3 = free_port(), nntp = free_port();
  set("smtp", "use", 1);
  set("smtp", "locport", smtp);
  set("smtp", "gwport", 25);
  set("smtp", "gateway", "127.0.0.1");
  set("pop3", "use", 1);
  set("pop3", "locport", pop3);
  set("nntp", "use", 1);
  set("nntp", "locport", nntp);
  set("nntp", "gwport", 119);  // no gateway: not started
  EXPECT_EQ(start_all_services(), 1);
  EXPECT_NE(service_table[0].listener, 0);
  EXPECT_NE(service_table[1].listener, 0);
  EXPECT_EQ(service_table[2].listener, 0);
  EXPECT_TRUE(has_line(" SMTP service started on port " + std::to_string(smtp), CAT_SMTP));
  EXPECT_TRUE(has_line(" POP3 service started on port " + std::to_string(pop3), CAT_POP3));
  EXPECT_TRUE(has_row("SMTP"));
  EXPECT_TRUE(has_row("POP3"));
  EXPECT_FALSE(has_row("NNTP"));
  halt_service(0);
  EXPECT_TRUE(has_line(" SMTP service halted on port " + std::to_string(smtp), CAT_SMTP));
  EXPECT_FALSE(has_row("SMTP"));
  EXPECT_NE(service_window, 0u);  // POP3 still runs
}

TEST_F(ServiceTable, PortInUseGivesTheFailureLineAndNoRow) {
  qp::testing::Listener taken;
  set("ProxyServices", "usesocks", 1);
  set("ProxyServices", "socksport", taken.port());
  EXPECT_EQ(start_all_services(), 0);
  EXPECT_EQ(service_table[3].listener, 0);
  EXPECT_TRUE(has_line(" Error - Could not open port " + std::to_string(taken.port()) + " - SOCKS service suspended",
                       CAT_ERROR));
  EXPECT_FALSE(has_row("SOCKS"));
}

TEST_F(ServiceTable, DefaultsOpenSocksAndPnaAndReturnZero) {
  delete_section("ProxyServices");
  EXPECT_EQ(start_all_services(), 0);
  EXPECT_EQ(service_table[3].socks_flag, 1);
  EXPECT_EQ(service_table[3].local_port, 1080);
  EXPECT_EQ(service_table[4].pna_flag, 1);  // DNS is off by default, PNA takes the next slot
  EXPECT_EQ(service_table[4].local_port, 1090);
  EXPECT_EQ(service_table[4].upstream_port, 666);
  // Started, or reported as suspended when this machine already uses the port.
  EXPECT_TRUE(has_line(" SOCKS service started on port 1080", CAT_SOCKS) ||
              has_line(" Error - Could not open port 1080 - SOCKS service suspended", CAT_ERROR));
}

TEST_F(ServiceTable, HaltingTheLastServiceDestroysTheWindowAndOpeningCreatesIt) {
  user_service(0, free_port());
  start_all_services();
  Hwnd first = service_window;
  ASSERT_NE(first, 0u);
  halt_service(3);
  EXPECT_EQ(service_window, 0u);
  EXPECT_FALSE(is_window(first));
  EXPECT_TRUE(has_line(" Additional service halted on port " + std::to_string(service_table[3].local_port),
                       CAT_USER_SERVICE));
  service_table[3].listener = open_service_listener(service_table[3].local_port, 3, 0);
  EXPECT_NE(service_table[3].listener, 0);
  EXPECT_NE(service_window, 0u);
  EXPECT_NE(service_window, first);
  EXPECT_EQ(class_of(service_window), "SOCK_WIND");
}

TEST_F(ServiceTable, MoveServiceKeepsQuietOnEqualPortsAndReopensOnANewOne) {
  int port = free_port();
  user_service(0, port);
  start_all_services();
  Socket before = service_table[3].listener;
  std::size_t lines = status_list().size();
  EXPECT_EQ(move_service(3, port, port), 1);
  EXPECT_EQ(service_table[3].listener, before);
  EXPECT_EQ(status_list().size(), lines);
  int next = free_port();
  EXPECT_EQ(move_service(3, port, next), 1);
  EXPECT_EQ(service_table[3].local_port, next);
  EXPECT_TRUE(has_line(" Additional service restarted on port " + std::to_string(next)));
  qp::testing::Peer client = qp::testing::Peer::connect_to(next);
  EXPECT_TRUE(client.valid());
  // A port that is taken: the slot is not running afterwards.
  qp::testing::Listener taken;
  EXPECT_EQ(move_service(3, next, taken.port()), 0);
  EXPECT_EQ(service_table[3].listener, 0);
}

TEST_F(ServiceTable, HaltUserDefinedLeavesSocksAndDnsRunning) {
  user_service(0, free_port());
  user_service(1, free_port(), 1, 1);
  set("ProxyServices", "usesocks", 1);
  set("ProxyServices", "socksport", free_port());
  set("ProxyServices", "usedns", 1);
  set("ProxyServices", "dnsint", free_udp_port());
  start_all_services();
  halt_user_defined_services();
  EXPECT_EQ(service_table[3].listener, 0);
  EXPECT_EQ(service_table[4].listener, 0);
  EXPECT_TRUE(has_line(" FTP service halted on port " + std::to_string(service_table[4].local_port), CAT_FTP));
  EXPECT_NE(service_table[5].listener, 0);
  EXPECT_NE(service_table[6].listener, 0);
  // Halting DNS releases its circuit.
  ASSERT_EQ(active_circuits(), 1u);
  halt_service(6);
  EXPECT_EQ(active_circuits(), 0u);
  EXPECT_TRUE(has_line(" DNS service halted on port " + std::to_string(service_table[6].local_port), CAT_DNS));
}

TEST_F(ServiceTable, RestartMovesARunningSpecialServiceOutOfTheWay) {
  user_service(0, free_port());
  set("ProxyServices", "usesocks", 1);
  set("ProxyServices", "socksport", free_port());
  start_all_services();
  ASSERT_EQ(service_table[4].socks_flag, 1);
  Socket socks = service_table[4].listener;
  ASSERT_NE(socks, 0);
  int socks_port = service_table[4].local_port;
  // A second user-defined service now wants slot 4.
  int port = free_port();
  user_service(1, port);
  halt_user_defined_services();
  restart_user_defined_services();
  EXPECT_NE(service_table[3].listener, 0);
  EXPECT_NE(service_table[4].listener, 0);
  EXPECT_EQ(service_table[4].local_port, port);
  EXPECT_EQ(service_table[4].socks_flag, 0);
  int found = -1;
  for (int i = 5; i < SERVICE_SLOTS; ++i)
    if (service_table[i].socks_flag) found = i;
  ASSERT_GE(found, 5);
  EXPECT_EQ(service_table[found].listener, socks);  // the same running listener
  EXPECT_EQ(service_table[found].local_port, socks_port);
  EXPECT_EQ(slot_of_listener(socks), found);
}

TEST_F(ServiceTable, NothingIsWrittenPastTheLastSlot) {
  // 99 user-defined entries, all disabled: SOCKS gets slot 102, DNS and PNA have none.
  for (int n = 0; n < 99; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "gateway%d", n);
    set("services", key, "127.0.0.1");
  }
  set("ProxyServices", "usesocks", 1);
  set("ProxyServices", "socksport", free_port());
  set("ProxyServices", "usedns", 1);
  set("ProxyServices", "dnsint", free_udp_port());
  set("ProxyServices", "usepna", 1);
  set("ProxyServices", "pnaport", free_port());
  EXPECT_EQ(start_all_services(), 0);
  EXPECT_EQ(service_table[102].socks_flag, 1);
  EXPECT_NE(service_table[102].listener, 0);
  EXPECT_EQ(active_circuits(), 0u);  // no DNS slot, so no DNS circuit
  // With 100 entries the loop fills the table and no special service starts.
  set("services", "gateway99", "127.0.0.1");
  halt_everything();
  EXPECT_EQ(start_all_services(), 0);
  for (int i = 3; i < SERVICE_SLOTS; ++i) EXPECT_EQ(service_table[i].socks_flag, 0);
  // A restart with 100 entries stays inside the table too.
  restart_user_defined_services();
  for (int i = 3; i < SERVICE_SLOTS; ++i) {
    EXPECT_EQ(service_table[i].listener, 0) << i;  // all 100 entries are disabled
    EXPECT_EQ(service_table[i].socks_flag + service_table[i].dns_flag + service_table[i].pna_flag, 0) << i;
  }
}

TEST_F(ServiceTable, DnsDatagramsAreReadAndTheCircuitFollowsAMove) {
  int port = free_udp_port();
  set("ProxyServices", "usedns", 1);
  set("ProxyServices", "dnsint", port);
  start_all_services();
  ASSERT_EQ(service_table[4].dns_flag, 1);  // slot 3 is the absent SOCKS service's
  Socket dns = service_table[4].listener;
  RelayCircuit* c = circuit_by_socket(dns);
  ASSERT_NE(c, nullptr);
  // Queries are taken off the socket (and forwarded to name servers where nothing answers).
  Socket asker = open_datagram_socket();
  const char query[] = "\x12\x34query";
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(send_to_socket(asker, query, sizeof query, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(port))),
              static_cast<int>(sizeof query));
  EXPECT_TRUE(pump_until([&] { return bytes_waiting(dns) == 0; }));
  EXPECT_EQ(c->in_use, 1);
  EXPECT_EQ(c->client_socket, dns);
  close_socket(asker);
  // Moved to another port, the circuit goes with the new socket.
  int next = free_udp_port();
  ASSERT_EQ(move_service(4, port, next), 1);
  EXPECT_EQ(c->in_use, 1);
  EXPECT_EQ(c->client_socket, service_table[4].listener);
  EXPECT_EQ(c->listener, service_table[4].listener);
  EXPECT_EQ(circuit_by_socket(service_table[4].listener), c);
}

}  // namespace

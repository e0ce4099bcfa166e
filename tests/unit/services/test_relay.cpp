// The relay engine with real loopback peers: relaying both ways, back-pressure, draining,
// ends passed on one direction at a time, refused and missing upstreams, lookups, the stale
// reference after a pump, the hang-up timer.
#include <cstdio>
#include <cstring>
#include <vector>
#include <sys/socket.h>

#include "core/event_log.h"
#include "core/timeouts.h"
#include "dialup/helper.h"
#include "dialup/inactivity.h"
#include "platform/clock.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services_fixture.h"

using namespace qp;
using qp::testing::Listener;
using qp::testing::Peer;
using qp::testing::ServicesTest;

namespace {

class Relay : public ServicesTest {
 protected:
  // A plain mapping on slot 3 to `host`:`port`; returns the local port.
  int map_to(const std::string& host, int port) {
    // A free port can be taken by a parallel test before the listener binds it: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      local_ = free_port();
      set("services", "gateway0", host);
      set("services", "locport0", local_);
      set("services", "gwport0", port);
      set("services", "use0", 1);
      start_all_services();
      if (service_table[3].listener != 0) break;
      halt_everything();
    }
    EXPECT_NE(service_table[3].listener, 0);
    return local_;
  }
  // A client through the mapping and the upstream's end of it.
  void connect_pair(Listener& upstream, Peer& client, Peer& server) {
    client = Peer::connect_to(local_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(pump_until([&] {
      if (!server.valid()) server = upstream.accept_one();
      return server.valid() && first_circuit() && first_circuit()->connect_state == 4;
    }));
  }
  // Sends `data` from one peer while the other reads, until all of it has arrived; with
  // `end_after`, the sender then shuts down its sending side. What arrived.
  std::string transfer(Peer& from, Peer& to, const std::string& data, bool end_after = false) {
    std::size_t sent = 0;
    std::string got;
    pump_until([&] {
      while (sent < data.size()) {
        ssize_t n = ::send(from.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
        if (sent == data.size() && end_after) ::shutdown(from.fd(), SHUT_WR);
      }
      to.read_some(got);
      return got.size() >= data.size();
    }, 20000);
    return got;
  }
  int local_ = 0;
};

std::string patterned(std::size_t size, int seed) {
  std::string data(size, 0);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12) + seed);
  return data;
}

// The relay paths a plain circuit takes: with tracing off its bytes move inside the system;
// with tracing on each block passes through the engine to be written to the trace.
class RelayPath : public Relay, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Relay::SetUp();
    set("options", "log", GetParam() ? 1 : 0);
  }
};

INSTANTIATE_TEST_SUITE_P(Both, RelayPath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) { return path.param ? "Traced" : "Moved"; });

// How a peer leaves: shutting down its sending side, closing, or resetting the connection.
enum class Leaving { half_close, close, reset };

void leave(Peer& p, Leaving how) {
  if (how == Leaving::half_close) {
    ::shutdown(p.fd(), SHUT_WR);
    return;
  }
  if (how == Leaving::reset) {
    linger l{1, 0};
    ::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  p.close_now();
}

// An orderly end of either peer reaches the other one, and the other direction goes on until it
// ends too; a reset ends the circuit at once.
TEST_P(RelayPath, AnEndIsPassedOnAndTheOtherDirectionGoesOnUntilItEndsToo) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  for (Leaving how : {Leaving::half_close, Leaving::close, Leaving::reset}) {
    for (int ending_side = 0; ending_side < 2; ++ending_side) {
      SCOPED_TRACE(::testing::Message() << "leaving " << static_cast<int>(how) << " side " << ending_side);
      status_list().clear();
      Peer client, server;
      connect_pair(upstream, client, server);
      ASSERT_EQ(transfer(client, server, "hello upstream"), "hello upstream");
      ASSERT_EQ(transfer(server, client, "hello client"), "hello client");
      Peer& ending = ending_side == 0 ? client : server;
      Peer& other = ending_side == 0 ? server : client;
      leave(ending, how);
      std::string rest;
      EXPECT_TRUE(pump_until([&] { return !other.read_some(rest); })) << "the other peer sees the end";
      EXPECT_EQ(rest, "");
      if (how == Leaving::half_close) {
        // The peer that ended still gets the answer, however long, and then the end.
        EXPECT_EQ(active_circuits(), 1u);
        std::string answer = patterned(3 << 20, ending_side);
        EXPECT_TRUE(transfer(other, ending, answer) == answer);
        other.close_now();
        std::string after;
        EXPECT_TRUE(pump_until([&] { return !ending.read_some(after); }));
        EXPECT_EQ(after, "");
        EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
      } else if (how == Leaving::close) {
        // Nobody is there to read what the other peer still sends: the circuit ends once a
        // send says so.
        EXPECT_TRUE(pump_until([&] {
          ::send(other.fd(), "anyone?", 7, MSG_NOSIGNAL);
          return active_circuits() == 0;
        }));
      }
      EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
      EXPECT_TRUE(has_line(" Disconnected from 127.0.0.1", CAT_GENERAL));
    }
  }
}

// A peer that ends while the circuit is blocked towards it: the end waits behind the pending
// chunk ("draining"), everything still reaches that peer, then the end is passed on, and the
// answer the other side gives after it still arrives.
TEST_P(RelayPath, AnEndWhileBlockedIsPassedOnAfterTheDrain) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  for (int ending_side = 0; ending_side < 2; ++ending_side) {
    SCOPED_TRACE(ending_side);
    Peer client, server;
    connect_pair(upstream, client, server);
    Peer& ending = ending_side == 0 ? client : server;
    Peer& other = ending_side == 0 ? server : client;
    RelayCircuit* c = first_circuit();
    // More than the buffers towards a peer that does not read: the circuit blocks.
    ending.set_receive_buffer(16384);
    set_send_buffer(ending_side == 0 ? c->client_socket.get() : c->upstream_socket.get(), 0);
    std::string data = patterned(4 << 20, 3 + ending_side);
    std::size_t sent = 0;
    ASSERT_TRUE(pump_until([&] {
      ssize_t n = ::send(other.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      return c->blocked == 1;
    }, 20000));
    ::shutdown(ending.fd(), SHUT_WR);
    ASSERT_TRUE(pump_until([&] { return c->draining == 1; }));
    std::string got;
    std::string at_other;
    bool other_saw_end = false;
    ASSERT_TRUE(pump_until([&] {
      while (sent < data.size()) {
        ssize_t n = ::send(other.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ending.read_some(got);
      other_saw_end = other_saw_end || !other.read_some(at_other);
      return other_saw_end && got.size() >= data.size();
    }, 20000));
    EXPECT_TRUE(got == data);
    EXPECT_EQ(at_other, "");
    EXPECT_EQ(active_circuits(), 1u);
    EXPECT_EQ(transfer(other, ending, "answer after the end"), "answer after the end");
    other.close_now();
    std::string after;
    EXPECT_TRUE(pump_until([&] { return !ending.read_some(after); }));
    EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
  }
}

// A half-closed circuit whose remaining direction goes quiet is closed after its idle time;
// each relayed block starts that time again.
TEST_F(Relay, AHalfClosedCircuitIdleTooLongIsClosed) {
  set("timeouts", "halfclosed", 20);
  set("timeouts", "relay", 50);
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  Peer client, server;
  connect_pair(upstream, client, server);
  test_clock::freeze(true);
  ::shutdown(client.fd(), SHUT_WR);
  std::string got;
  ASSERT_TRUE(pump_until([&] { return !server.read_some(got); }));
  test_clock::advance(18000);
  pump_messages();
  EXPECT_EQ(active_circuits(), 1u);
  ASSERT_EQ(transfer(server, client, "still talking"), "still talking");
  test_clock::advance(18000);
  pump_messages();
  EXPECT_EQ(active_circuits(), 1u) << "the block relayed started the idle time again";
  test_clock::advance(2000 + 2 * TIMEOUT_RESOLUTION_MS);
  pump_messages();
  EXPECT_EQ(active_circuits(), 0u);
  EXPECT_TRUE(pump_until([&] { return !client.read_some(got); }));
  // A circuit that relays in both directions never meets this time-out, only the longer one.
  Peer again, again_server;
  connect_pair(upstream, again, again_server);
  test_clock::advance(2 * 20000);
  pump_messages();
  EXPECT_EQ(active_circuits(), 1u);
  test_clock::advance(10000 + 2 * TIMEOUT_RESOLUTION_MS);
  pump_messages();
  EXPECT_EQ(active_circuits(), 0u);
  test_clock::reset();
}

// A relay with no traffic either way ends after [timeouts] relay; traffic, however seldom,
// keeps it; and once one has been closed, the others and the next client go on.
TEST_F(Relay, AnIdleCircuitIsClosedABusyOneIsNot) {
  set("timeouts", "relay", 30);
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  // A second client beside the first: both relaying.
  auto join = [&](Peer& client, Peer& server) {
    client = Peer::connect_to(local_);
    return pump_until([&] {
      if (!server.valid()) server = upstream.accept_one();
      return server.valid() && active_circuits() == 2;
    });
  };
  Peer busy, busy_server;
  connect_pair(upstream, busy, busy_server);
  test_clock::freeze(true);
  Peer idle, idle_server;
  ASSERT_TRUE(join(idle, idle_server));
  for (int round = 0; round < 3; ++round) {
    test_clock::advance(25000);
    pump_messages();
    ASSERT_EQ(transfer(round % 2 ? busy_server : busy, round % 2 ? busy : busy_server, "ping"), "ping");
  }
  EXPECT_EQ(active_circuits(), 1u) << "the idle circuit went after 30 s, the busy one stayed for 75";
  std::string got;
  EXPECT_TRUE(pump_until([&] { return !idle.read_some(got); }));
  EXPECT_TRUE(pump_until([&] { return !idle_server.read_some(got); }));
  EXPECT_EQ(transfer(busy, busy_server, "still here"), "still here");
  Peer next, next_server;
  ASSERT_TRUE(join(next, next_server));
  EXPECT_EQ(transfer(next, next_server, "hello"), "hello");
  test_clock::reset();
}

TEST_P(RelayPath, SlowUpstreamPausesTheClientAndLosesNothing) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  Peer client, server;
  connect_pair(upstream, client, server);
  // Far more than the kernel buffers hold while the upstream reads nothing: the circuit
  // blocks with one chunk pending.
  std::string data(48 << 20, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  std::size_t sent = 0;
  RelayCircuit* c = first_circuit();
  ASSERT_TRUE(pump_until([&] {
    while (sent < data.size()) {
      ssize_t n = ::send(client.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return c->blocked == 1;
  }, 20000));  // the traced path writes every block to the trace first
  EXPECT_GT(c->pending_length, 0);
  EXPECT_LE(c->pending_length, RECEIVE_LIMIT);
  // While blocked the client side is not read: its bytes stay in the kernel.
  pump_for(50);
  EXPECT_EQ(c->blocked, 1);
  EXPECT_GT(bytes_waiting(c->client_socket), 0);
  EXPECT_LT(sent, data.size());
  // The reader catches up: everything arrives in order.
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    while (sent < data.size()) {
      ssize_t n = ::send(client.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    server.read_some(got);
    return got.size() >= data.size();
  }, 20000));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(c->blocked, 0);
  EXPECT_FALSE(c->pending_buffer.held()) << "the pending buffer's room goes back once it is empty";
}

TEST_P(RelayPath, ClientClosingWithDataPendingDrainsThenCloses) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  Peer client, server;
  connect_pair(upstream, client, server);
  std::string data(4 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  RelayCircuit* c = first_circuit();
  std::size_t sent = 0;
  ASSERT_TRUE(pump_until([&] {
    while (sent < data.size()) {
      ssize_t n = ::send(client.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent == data.size();
  }, 20000) || c->blocked);
  // Whatever was written goes; then the client leaves.
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    while (sent < data.size()) {
      ssize_t n = ::send(client.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent == data.size() && client.valid()) client.close_now();
    return !server.read_some(got);
  }, 20000));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // The end came after the data; the circuit lasts until the server ends as well.
  EXPECT_EQ(active_circuits(), 1u);
  server.close_now();
  EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
}

// A client's answer to a SASL prompt (SMTP's "334", POP3's "+ ") is a credential with no
// keyword to mask: the trace keeps its data out, and the exchange after it is traced as ever.
TEST_F(Relay, AnswersToSaslPromptsAreKeptOutOfTheTrace) {
  set("options", "log", 1);
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  Peer client, server;
  connect_pair(upstream, client, server);
  struct Step {
    const char* prompt;
    const char* answer;
  };
  for (const Step& step : {Step{"220 ready\r\n", "AUTH LOGIN\r\n"},
                           Step{"334 VXNlcm5hbWU6\r\n", "Ym9iQGV4YW1wbGU=\r\n"},
                           Step{"334 UGFzc3dvcmQ6\r\n", "aHVudGVyMg==\r\n"},
                           Step{"235 2.7.0 Authentication successful\r\n", "MAIL FROM:<bob@example>\r\n"},
                           Step{"+OK\r\n", "AUTH PLAIN\r\n"}, Step{"+ \r\n", "AGJvYgBwb3Bz\r\n"},
                           Step{"+OK logged in\r\n", "STAT\r\n"}}) {
    ASSERT_TRUE(server.send_all(this, step.prompt));
    std::string got;
    ASSERT_TRUE(pump_until([&] { client.read_some(got); return got == step.prompt; }));
    ASSERT_TRUE(client.send_all(this, step.answer));
    got.clear();
    ASSERT_TRUE(pump_until([&] { server.read_some(got); return got == step.answer; }));
  }
  std::string trace = qp::testing::read_file(trace_file_path());
  EXPECT_EQ(trace.find("Ym9iQGV4YW1wbGU="), std::string::npos);
  EXPECT_EQ(trace.find("aHVudGVyMg=="), std::string::npos);
  EXPECT_EQ(trace.find("AGJvYgBwb3Bz"), std::string::npos);
  EXPECT_NE(trace.find("STAT"), std::string::npos);
  EXPECT_NE(trace.find("334 UGFzc3dvcmQ6"), std::string::npos);
  EXPECT_NE(trace.find("AUTH LOGIN"), std::string::npos);
  EXPECT_NE(trace.find("MAIL FROM:<bob@example>"), std::string::npos);
}

TEST_F(Relay, RefusedUpstreamClosesTheClient) {
  int nobody = free_port();
  map_to("127.0.0.1", nobody);
  Peer client = Peer::connect_to(local_);
  std::string got;
  EXPECT_TRUE(pump_until([&] { return !client.read_some(got); }));
  EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
  // The service still takes clients.
  Listener upstream;
  set("services", "gwport0", upstream.port());
  Peer again = Peer::connect_to(local_);
  Peer server;
  EXPECT_TRUE(pump_until([&] { server = upstream.accept_one(); return server.valid(); }));
}

TEST_F(Relay, MissingUpstreamPortOrHostIsReported) {
  struct Case {
    const char* host;
    int port;
    const char* line;
  };
  const Case cases[] = {{"127.0.0.1", 0, " Error no external port set..."}, {"", 25, " Error no external host set..."}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    status_list().clear();
    int smtp = free_port();
    set("smtp", "use", 1);
    set("smtp", "locport", smtp);
    set("smtp", "gwport", 25);
    set("smtp", "gateway", "127.0.0.1");
    start_all_services();
    // Changed after the start: the circuit refreshes the upstream from the settings.
    set("smtp", "gwport", k.port);
    set("smtp", "gateway", k.host);
    Peer client = Peer::connect_to(smtp);
    std::string got;
    EXPECT_TRUE(pump_until([&] { return !client.read_some(got); }));
    EXPECT_TRUE(has_line(k.line, CAT_ERROR));
    EXPECT_EQ(active_circuits(), 0u);
    halt_everything();
  }
}

TEST_F(Relay, SettingsChangedWhileRunningTakeEffectForTheNextClient) {
  Listener first, second;
  map_to("127.0.0.1", first.port());
  Peer a = Peer::connect_to(local_);
  Peer at_first;
  ASSERT_TRUE(pump_until([&] { at_first = first.accept_one(); return at_first.valid(); }));
  set("services", "gwport0", second.port());
  Peer b = Peer::connect_to(local_);
  Peer at_second;
  EXPECT_TRUE(pump_until([&] { at_second = second.accept_one(); return at_second.valid(); }));
}

TEST_F(Relay, HostNamesAreLookedUpAndAFailedLookupEndsTheCircuit) {
  qp::testing::write_file(folder_.file("hosts"), "127.0.0.1 upstream.test\n");
  setenv("QUELLPORT_HOSTS_FILE", folder_.file("hosts").c_str(), 1);
  Listener upstream;
  map_to("upstream.test", upstream.port());
  Peer client = Peer::connect_to(local_);
  Peer server;
  EXPECT_TRUE(pump_until([&] { server = upstream.accept_one(); return server.valid(); }));
  set("services", "gateway0", "nowhere.test");
  Peer lost = Peer::connect_to(local_);
  std::string got;
  EXPECT_TRUE(pump_until([&] { return !lost.read_some(got); }));
  EXPECT_TRUE(pump_until([] { return active_circuits() == 1; }));
  unsetenv("QUELLPORT_HOSTS_FILE");
}

// A window whose procedure closes a circuit and lets a new client in, all inside the pump of
// another circuit's close handling.
RelayCircuit* victim = nullptr;
int victim_port = 0;
Peer* newcomer = nullptr;
LResult meddler_proc(Hwnd w, unsigned m, WParam wp, LParam lp) {
  if (m == WM_USER + 7) {
    close_circuit(victim);
    *newcomer = Peer::connect_to(victim_port);
    return 0;
  }
  return default_window_proc(w, m, wp, lp);
}

TEST_F(Relay, ARecordReusedDuringTheClosePumpIsNotClosed) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  Peer client, server;
  connect_pair(upstream, client, server);
  RelayCircuit* c = first_circuit();
  // Records freed by earlier tests are held, so the record released next is obtained next.
  std::vector<RelayCircuit*> held;
  while (free_circuits() > 0) held.push_back(obtain_relay_circuit());
  ASSERT_TRUE(register_class("qp-test-meddler", meddler_proc));
  Hwnd meddler = create_window("qp-test-meddler", 0, "");
  victim = c;
  victim_port = local_;
  Peer late;
  newcomer = &late;
  Socket old_client = c->client_socket;
  std::uint64_t old_generation = circuit_generation(c);
  post_message(meddler, WM_USER + 7, 0, 0);
  // The close of the old circuit's client socket, handled now: its pump runs the meddler,
  // which closes the circuit; the new client is accepted into the same record.
  send_message(service_window, MSG_SERVICE_SOCKET, static_cast<WParam>(old_client), select_lparam(FD_CLOSE, 0));
  pump_until([&] { return c->in_use && c->connect_state == 4; });
  EXPECT_NE(circuit_generation(c), old_generation) << "the record now carries the new circuit";
  EXPECT_EQ(c->in_use, 1) << "the new circuit in the reused record is alive";
  EXPECT_EQ(active_circuits(), 1u + held.size());
  EXPECT_NE(c->client_socket, 0);
  Peer second_server;
  ASSERT_TRUE(pump_until([&] { second_server = upstream.accept_one(); return second_server.valid(); }));
  ASSERT_TRUE(late.send_all(this, "still here"));
  std::string got;
  EXPECT_TRUE(pump_until([&] { second_server.read_some(got); return got == "still here"; }));
  destroy_window(meddler);
  unregister_class("qp-test-meddler");
  for (RelayCircuit* h : held) release_circuit(h);
}

TEST_F(Relay, HangUpTimerRunsOnlyWhenNoClientIsLeft) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  set("smtp", "dis", 1);
  Peer client, server, other_client, other_server;
  connect_pair(upstream, client, server);
  test_clock::freeze(true);
  inactivity.running = 1;
  client.close_now();
  server.close_now();
  ASSERT_TRUE(pump_until([] { return active_circuits() == 0; }));
  test_clock::advance(2900);
  pump_messages();
  EXPECT_EQ(inactivity.running, 1);
  test_clock::advance(200);
  pump_messages();
  EXPECT_EQ(inactivity.running, 0) << "countdown stopped and the line hung up";
  test_clock::reset();
}

TEST_F(Relay, TimerFindsAClientAndLeavesTheLine) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  set("smtp", "dis", 1);
  Peer a, a_server;
  connect_pair(upstream, a, a_server);
  Peer b = Peer::connect_to(local_);
  Peer b_server;
  ASSERT_TRUE(pump_until([&] { b_server = upstream.accept_one(); return b_server.valid() && active_circuits() == 2; }));
  test_clock::freeze(true);
  inactivity.running = 1;
  a.close_now();
  a_server.close_now();
  ASSERT_TRUE(pump_until([] { return active_circuits() == 1; }));
  test_clock::advance(3100);
  pump_messages();
  EXPECT_EQ(inactivity.running, 1);
  test_clock::reset();
  inactivity.running = 0;
}

TEST_F(Relay, FloodOfUnusedConnectsLeavesNothingBehind) {
  Listener upstream;
  map_to("127.0.0.1", upstream.port());
  std::vector<Peer> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(Peer::connect_to(local_));
    pump_messages();
  }
  std::vector<Peer> servers;
  ASSERT_TRUE(pump_until([&] {
    for (Peer p = upstream.accept_one(); p.valid(); p = upstream.accept_one()) servers.push_back(std::move(p));
    return servers.size() == 40;
  }));
  EXPECT_EQ(active_circuits(), 40u);
  clients.clear();
  for (Peer& s : servers) {
    std::string rest;
    EXPECT_TRUE(pump_until([&] { return !s.read_some(rest); }));
  }
  servers.clear();
  EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
}

}  // namespace

namespace {

TEST_F(Relay, LocalTargetsNeverAskForTheLineOthersNeedIt) {
  set("dialup", "type", 0);  // a dialled line that cannot be brought up here
  set_helper_program(folder_.file("no-such-helper"));  // and no helper to dial it
  Listener upstream;
  for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST", "qp-test-host"}) {
    SCOPED_TRACE(host);
    qp::testing::write_file(folder_.file("hosts"), "127.0.0.1 localhost qp-test-host\n");
    setenv("QUELLPORT_HOSTS_FILE", folder_.file("hosts").c_str(), 1);
    status_list().clear();
    map_to(host, upstream.port());
    Peer client = Peer::connect_to(local_);
    Peer server;
    EXPECT_TRUE(pump_until([&] { server = upstream.accept_one(); return server.valid(); }));
    EXPECT_FALSE(has_line(" Could not establish connection"));
    halt_everything();
  }
  // 127.0.0.2 is not this machine by name: the dialler is asked and has no line.
  status_list().clear();
  map_to("127.0.0.2", upstream.port());
  Peer client = Peer::connect_to(local_);
  std::string got;
  EXPECT_TRUE(pump_until([&] { return !client.read_some(got); }));
  EXPECT_TRUE(has_line(" Could not establish connection", CAT_ERROR));
  EXPECT_EQ(active_circuits(), 0u);
  unsetenv("QUELLPORT_HOSTS_FILE");
  set_helper_program("");
}

TEST_F(Relay, AResumedCircuitConnects) {
  Listener upstream, lan;
  map_to("127.0.0.1", upstream.port());
  // A circuit as the dialler leaves it when it parks one: accepted, in state 1, waiting.
  Socket client = open_stream_socket();
  ASSERT_EQ(connect_socket(client, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(lan.port()))), 0);
  Peer lan_side;
  ASSERT_TRUE(pump_until([&] { lan_side = lan.accept_one(); return lan_side.valid(); }));
  RelayCircuit* c = obtain_relay_circuit();
  c->client_socket = client;
  c->listener = service_table[3].listener;
  c->connect_state = 1;
  c->waiting_for_line = 1;
  c->resume_operation = 0;
  resume_circuit(c);
  EXPECT_EQ(c->waiting_for_line, 0);
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = upstream.accept_one(); return server.valid() && c->connect_state == 4; }));
  ASSERT_TRUE(lan_side.send_all(this, "resumed"));
  std::string got;
  EXPECT_TRUE(pump_until([&] { server.read_some(got); return got == "resumed"; }));
}

// Empty lookup answers: the lookup is started again up to five times, the sixth ends the circuit;
// an error answer ends it at once. The answers are handed in for the real lookups' handles.
TEST_F(Relay, EmptyLookupAnswersAreRetriedFiveTimes) {
  qp::testing::write_file(folder_.file("hosts"), "127.0.0.1 upstream.test\n");
  setenv("QUELLPORT_HOSTS_FILE", folder_.file("hosts").c_str(), 1);
  Listener upstream;
  map_to("upstream.test", upstream.port());
  for (int error_at : {-1, 2}) {
    SCOPED_TRACE(error_at);
    Peer client = Peer::connect_to(local_);
    RelayCircuit* c = nullptr;
    ASSERT_TRUE(pump_until([&] { c = first_circuit(); return c && c->host_lookup_handle != 0; }));
    int answers = 0;
    while (c->in_use && c->host_lookup_handle != 0) {
      LookupHandle h = c->host_lookup_handle;
      cancel_async_request(h);  // the real answer never comes; this one stands in for it
      int error = answers == error_at ? WSAHOST_NOT_FOUND : 0;
      send_message(service_window, MSG_SERVICE_LOOKUP, static_cast<WParam>(h), select_lparam(0, error));
      ++answers;
      ASSERT_LE(answers, 6);
    }
    EXPECT_EQ(answers, error_at < 0 ? 6 : error_at + 1);
    EXPECT_EQ(c->in_use, 0);
    std::string got;
    EXPECT_TRUE(pump_until([&] { return !client.read_some(got); }));
  }
  unsetenv("QUELLPORT_HOSTS_FILE");
}

}  // namespace

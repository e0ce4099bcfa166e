// Which wait a circuit is in follows from its states, so the steps that change them need not
// say: a circuit is armed for the earliest moment its wait could end, and when that comes, its
// wait is worked out afresh and either has run out (the circuit closes) or is armed again for
// its real end. Only a step that begins a wait shorter than the last re-arms at once.
#include "services/circuit_timeouts.h"

#include "core/event_log.h"
#include "core/pools.h"
#include "core/timeouts.h"
#include "platform/clock.h"
#include "services/port_mappings.h"
#include "services/relay.h"
#include "services/socks.h"

namespace qp {

namespace {

struct CircuitWait {
  bool timed = false;
  Wait wait = Wait::relay;
  std::uint64_t since_ms = 0;
};

bool negotiating(const RelayCircuit* c) {
  return c->socks_state == SOCKS_NEW || c->socks_state == SOCKS5_METHOD_AGREED || c->pna_state == 1 ||
         c->pop3_state == 1 || c->ftp_mapping_state == FTP_AWAITING_USER;
}

// A bind's listener, or a data circuit's, waits for its peer.
bool awaiting_peer(const RelayCircuit* c) {
  if (c->socks_state == SOCKS4_BIND_WAITING || c->socks_state == SOCKS5_BIND_WAITING) return true;
  return (c->ftp_mapping_state == FTP_DATA_ACTIVE || c->ftp_mapping_state == FTP_DATA_PASSIVE) && c->connect_state != 4;
}

// A negotiation and a peer's connection count from when they began, so a client that says a
// little at a time gains nothing; the other waits count from the last traffic.
CircuitWait current_wait(const RelayCircuit* c) {
  if (c->dns_mark || c->slp_mark || c->waiting_for_line) return {};
  if (negotiating(c)) return {true, Wait::handshake, c->wait_began_ms};
  if (awaiting_peer(c)) return {true, Wait::data_connection, c->wait_began_ms};
  if (c->socks_state == SOCKS5_UDP_ASSOCIATION) return {true, Wait::relay, c->moved_ms};
  if (c->connect_state != 4 || ftp_awaits_reply(c)) return {true, Wait::server, c->moved_ms};
  if (c->ended_sides != 0) return {true, Wait::half_closed, c->moved_ms};
  return {true, Wait::relay, c->moved_ms};
}

void circuit_timed_out(Timeout* t) {
  auto* c = static_cast<RelayCircuit*>(t->owner);
  if (!c->in_use) return;
  CircuitWait w = current_wait(c);
  if (!w.timed) return;  // armed again when such a wait begins
  std::uint64_t due = w.since_ms + wait_limit_ms(w.wait);
  if (due > monotonic_ms()) {
    arm_timeout(*t, due);
    return;
  }
  trace_linef("circuit timed out (%s)", WAIT_SETTINGS[static_cast<int>(w.wait)].key);
  close_circuit(c);
}

}  // namespace

void watch_circuit(RelayCircuit* c) {
  std::uint64_t now = monotonic_ms();
  c->wait_began_ms = c->moved_ms = now;
  c->timeout.owner = c;
  c->timeout.handler = circuit_timed_out;
  // Its kind is not decided yet: the first look comes as early as any wait could end.
  arm_timeout(c->timeout, now + shortest_wait_ms());
}

void circuit_wait_began(RelayCircuit* c) {
  if (!c->in_use) return;
  std::uint64_t now = monotonic_ms();
  c->wait_began_ms = c->moved_ms = now;
  CircuitWait w = current_wait(c);
  if (!w.timed) return;
  std::uint64_t due = now + wait_limit_ms(w.wait);
  if (!timeout_armed(c->timeout) || due < c->timeout.due_ms) arm_timeout(c->timeout, due);
}

void note_relayed(RelayCircuit* c) { c->moved_ms = monotonic_ms(); }

}  // namespace qp

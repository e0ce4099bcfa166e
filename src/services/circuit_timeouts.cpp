// Which wait a circuit is in follows from its states, so the steps that change them need not
// say: the clock (core/timeouts.h) is armed for the earliest moment the wait could end, and
// when that comes the wait is worked out afresh and either has run out (the circuit closes) or
// is armed again for its real end. Only a step that begins a wait shorter than the last re-arms
// at once.
#include "services/circuit_timeouts.h"

#include "core/event_log.h"
#include "core/pools.h"
#include "core/timeouts.h"
#include "services/port_mappings.h"
#include "services/relay.h"
#include "services/socks.h"

namespace qp {

namespace {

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
CurrentWait current_wait(const RelayCircuit* c) {
  if (c->dns_mark || c->slp_mark || c->waiting_for_line) return {};
  if (negotiating(c)) return {true, Wait::handshake, true};
  if (awaiting_peer(c)) return {true, Wait::data_connection, true};
  if (c->socks_state == SOCKS5_UDP_ASSOCIATION) return {true, Wait::relay, false};
  if (c->connect_state != 4 || ftp_awaits_reply(c)) return {true, Wait::server, false};
  if (c->ended_sides != 0) return {true, Wait::half_closed, false};
  return {true, Wait::relay, false};
}

void circuit_timed_out(Timeout* t) {
  auto* c = static_cast<RelayCircuit*>(t->owner);
  if (!c->in_use) return;
  CurrentWait w = current_wait(c);
  if (!wait_ran_out(c->wait_clock, w)) return;
  trace_linef("circuit timed out (%s)", WAIT_SETTINGS[static_cast<int>(w.wait)].key);
  close_circuit(c);
}

}  // namespace

void watch_circuit(RelayCircuit* c) { start_wait_clock(c->wait_clock, c, circuit_timed_out); }

void circuit_wait_began(RelayCircuit* c) {
  if (c->in_use) restart_wait_clock(c->wait_clock, current_wait(c));
}

void note_relayed(RelayCircuit* c) { note_moved(c->wait_clock); }

}  // namespace qp

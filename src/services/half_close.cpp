// Ends of a circuit's directions: recorded as the close notifications come, and passed on to
// the other peer once nothing is pending.
#include "services/half_close.h"

#include "core/event_log.h"
#include "core/pools.h"
#include "services/circuit_timeouts.h"
#include "services/relay_engine.h"

namespace qp {

namespace {

// Only a circuit that relays between two connected sockets has directions of its own to end;
// before that, the proxy itself is still talking to one of them.
bool relaying(const RelayCircuit* c) {
  return c->connect_state == 4 && c->client_socket > 0 && c->upstream_socket > 0 && !c->dns_mark && !c->slp_mark;
}

}  // namespace

bool note_end(RelayCircuit* c, Socket socket, int error) {
  int side = side_of(c, socket);
  if (error == 0 && side != 0 && relaying(c)) {
    if (c->ended_sides & side) return false;
    c->ended_sides |= side;
  } else {
    if (c->ended_sides == BOTH_SIDES) return false;
    c->ended_sides = BOTH_SIDES;
  }
  // A circuit still draining towards a peer counts as idle from here until a block moves.
  circuit_wait_began(c);
  return true;
}

bool both_ended(const RelayCircuit* c) { return c->ended_sides == BOTH_SIDES; }

int side_of(const RelayCircuit* c, Socket socket) {
  if (socket == c->client_socket) return SIDE_CLIENT;
  if (socket == c->upstream_socket) return SIDE_UPSTREAM;
  return 0;
}

void pass_on_ends(RelayCircuit* c) {
  for (int side : {SIDE_CLIENT, SIDE_UPSTREAM}) {
    if (!(c->ended_sides & side) || (c->shut_sides & side)) continue;
    Socket other = side == SIDE_CLIENT ? c->upstream_socket.get() : c->client_socket.get();
    c->shut_sides |= side;
    // A peer that is gone already makes this fail; its next send or read says so.
    shutdown_socket(other, SD_SEND);
    trace_linef("end passed on to %d", other);
  }
}

int register_live_sides(RelayCircuit* c) {
  // Before the login the upstream does not exist yet.
  if (!(c->ended_sides & SIDE_UPSTREAM) && c->upstream_socket > 0 &&
      register_service_socket(c->upstream_socket, EVENTS_READ_CLOSE) != 0)
    return SOCKET_ERROR;
  if (!(c->ended_sides & SIDE_CLIENT) && register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0)
    return SOCKET_ERROR;
  return 0;
}

}  // namespace qp

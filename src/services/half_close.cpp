// Ends of a circuit's directions: recorded as the close notifications come, passed on to the
// other peer once nothing is pending, and a timer for half-closed circuits whose remaining
// direction has gone quiet.
#include "services/half_close.h"

#include "core/event_log.h"
#include "core/pools.h"
#include "platform/clock.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/service_table.h"

namespace qp {

namespace {

// The window the timer runs on: a service window made anew has none.
Hwnd timer_window = 0;

int side_of(const RelayCircuit* c, Socket socket) {
  if (socket == c->client_socket) return SIDE_CLIENT;
  if (socket == c->upstream_socket) return SIDE_UPSTREAM;
  return 0;
}

// Only a circuit that relays between two connected sockets has directions of its own to end;
// before that, the proxy itself is still talking to one of them.
bool relaying(const RelayCircuit* c) {
  return c->connect_state == 4 && c->client_socket > 0 && c->upstream_socket > 0 && !c->dns_mark && !c->slp_mark;
}

void arm_timer() {
  if (service_window == 0 || timer_window == service_window) return;
  if (set_timer(service_window, HALF_CLOSE_TIMER, HALF_CLOSE_CHECK_MS) != 0) timer_window = service_window;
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
  c->half_closed_tick = tick_count();
  arm_timer();
  return true;
}

bool both_ended(const RelayCircuit* c) { return c->ended_sides == BOTH_SIDES; }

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

void note_relayed(RelayCircuit* c) {
  if (c->ended_sides != 0) c->half_closed_tick = tick_count();
}

void close_idle_half_closed() {
  std::uint32_t now = tick_count();
  bool any = false;
  RelayCircuit* next = nullptr;
  // Closing a circuit pumps nothing, so the list beyond it stays as it is.
  for (RelayCircuit* c = first_circuit(); c; c = next) {
    next = c->next;
    if (c->ended_sides == 0) continue;
    if (now - c->half_closed_tick >= HALF_CLOSED_IDLE_MS) {
      trace_line("half-closed circuit idle, closing");
      close_circuit(c);
    } else {
      any = true;
    }
  }
  if (!any && service_window) {
    kill_timer(service_window, HALF_CLOSE_TIMER);
    timer_window = 0;
  }
}

}  // namespace qp

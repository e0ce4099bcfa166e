// The circuits still negotiating, oldest first. Each check forgets those that have moved on
// (or closed) and closes those overdue, so the list holds only the negotiations of the last
// second or two besides the slow ones.
#include "services/handshake_timeout.h"

#include <algorithm>
#include <vector>

#include "core/event_log.h"
#include "core/pools.h"
#include "platform/clock.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/service_table.h"

namespace qp {

namespace {

struct Watched {
  RelayCircuit* circuit;
  std::uint64_t generation;
  std::uint64_t deadline_ms;
};

std::vector<Watched> watched;
// The window the timer runs on: a service window made anew has none.
Hwnd timer_window = 0;

// SOCKS state 1 or 11 waits for the request; PNA state 1 for the header.
bool negotiating(const RelayCircuit* c) { return c->socks_state == 1 || c->socks_state == 11 || c->pna_state == 1; }

}  // namespace

void watch_handshake(RelayCircuit* c) {
  if (service_window && timer_window != service_window) {
    set_timer(service_window, HANDSHAKE_TIMER, HANDSHAKE_CHECK_MS);
    timer_window = service_window;
  }
  watched.push_back({c, circuit_generation(c), monotonic_ms() + HANDSHAKE_TIMEOUT_MS});
}

void check_handshakes() {
  std::uint64_t now = monotonic_ms();
  std::vector<RelayCircuit*> overdue;
  std::erase_if(watched, [&](const Watched& w) {
    if (!circuit_alive(w.circuit, w.generation) || !negotiating(w.circuit)) return true;
    if (w.deadline_ms > now) return false;
    overdue.push_back(w.circuit);
    return true;
  });
  if (watched.empty() && service_window) {
    kill_timer(service_window, HANDSHAKE_TIMER);
    timer_window = 0;
  }
  // Closed after the walk, which must not meet a record released under it.
  for (RelayCircuit* c : overdue) {
    trace_line("negotiation timed out");
    close_circuit(c);
  }
}

}  // namespace qp

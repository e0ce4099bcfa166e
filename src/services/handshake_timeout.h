// A circuit that negotiates with its client (a SOCKS request, a PNA header) is closed when the
// negotiation has not ended in time, so a client that connects and says nothing, or too little,
// does not hold its circuit for ever.
#pragma once
#include <cstdint>

namespace qp {

struct RelayCircuit;

// Counted from the accept.
inline constexpr std::uint32_t HANDSHAKE_TIMEOUT_MS = 30000;
// The service window's timer that looks for overdue circuits, once a second while any waits.
inline constexpr unsigned HANDSHAKE_TIMER = 5;  // the service window's others: 2 hang-up, 4 half-close
inline constexpr unsigned HANDSHAKE_CHECK_MS = 1000;

// Starts the clock of a circuit that has just begun to negotiate.
void watch_handshake(RelayCircuit* circuit);
// Timer 3: closes the circuits whose negotiation is overdue.
void check_handshakes();

}  // namespace qp

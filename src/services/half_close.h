// A circuit's two directions end one at a time. A peer's orderly close ends only what it sends:
// once all of that has been delivered, the other peer's socket is shut down for sending (it
// sees the end), and the other direction goes on until it ends too. Then the circuit closes.
// A reset, or an end before the circuit relays, ends both directions at once. A half-closed
// circuit whose traffic stops has a shorter idle time (services/circuit_timeouts.h).
#pragma once
#include "platform/socket.h"

namespace qp {

struct RelayCircuit;

inline constexpr int SIDE_CLIENT = 1;
inline constexpr int SIDE_UPSTREAM = 2;
inline constexpr int BOTH_SIDES = SIDE_CLIENT | SIDE_UPSTREAM;

// Records the end reported by a close notification on `socket` with `error`. False when that
// end was known already: the layer reports an orderly close again at every registration that
// names the close event, and those reports are no news.
bool note_end(RelayCircuit*, Socket socket, int error);
bool both_ended(const RelayCircuit*);
// SIDE_CLIENT or SIDE_UPSTREAM for one of the circuit's sockets, else 0.
int side_of(const RelayCircuit*, Socket socket);
// Passes each recorded end on that is not yet: the other socket is shut down for sending. Call
// it only while nothing is pending, so that everything the ended peer sent has been delivered.
void pass_on_ends(RelayCircuit*);
// Registers the sockets whose peers still send for read and close; 0, or SOCKET_ERROR when a
// registration failed.
int register_live_sides(RelayCircuit*);

}  // namespace qp

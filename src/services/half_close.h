// A circuit's two directions end one at a time. A peer's orderly close ends only what it sends:
// once all of that has been delivered, the other peer's socket is shut down for sending (it
// sees the end), and the other direction goes on until it ends too. Then the circuit closes.
// A reset, or an end before the circuit relays, ends both directions at once.
#pragma once
#include <cstdint>

#include "platform/socket.h"

namespace qp {

struct RelayCircuit;

inline constexpr int SIDE_CLIENT = 1;
inline constexpr int SIDE_UPSTREAM = 2;
inline constexpr int BOTH_SIDES = SIDE_CLIENT | SIDE_UPSTREAM;

// A half-closed circuit is closed after this long without a relayed block. A fixed time until
// the circuits' time-outs become settings.
inline constexpr std::uint32_t HALF_CLOSED_IDLE_MS = 5u * 60u * 1000u;
// The service window's timer that looks for idle half-closed circuits, and how often it runs
// while there are any: such a circuit lives at most this much longer than its idle time.
inline constexpr unsigned HALF_CLOSE_TIMER = 4;
inline constexpr unsigned HALF_CLOSE_CHECK_MS = 10u * 1000u;

// Records the end reported by a close notification on `socket` with `error`. False when that
// end was known already: the layer reports an orderly close again at every registration that
// names the close event, and those reports are no news.
bool note_end(RelayCircuit*, Socket socket, int error);
bool both_ended(const RelayCircuit*);
// Passes each recorded end on that is not yet: the other socket is shut down for sending. Call
// it only while nothing is pending, so that everything the ended peer sent has been delivered.
void pass_on_ends(RelayCircuit*);
// Registers the sockets whose peers still send for read and close; 0, or SOCKET_ERROR when a
// registration failed.
int register_live_sides(RelayCircuit*);
// A block was relayed: what keeps a half-closed circuit from its idle time-out.
void note_relayed(RelayCircuit*);
// The timer's work: closes half-closed circuits idle for HALF_CLOSED_IDLE_MS, and stops the
// timer when none is left.
void close_idle_half_closed();

}  // namespace qp

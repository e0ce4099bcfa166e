// Every wait of a circuit on a peer ends: the client's negotiation or login line, the way to the
// server and its greeting, the server's reply to a passive-mode request, a data connection's or
// a bind's peer that never connects, and a relay with no traffic, shorter once one side has
// ended. The circuit is closed when its wait has lasted longer than [timeouts] allows
// (core/timeouts.h). The DNS and SLP circuits, and circuits waiting for the line, never time out.
#pragma once

namespace qp {

struct RelayCircuit;

// A new circuit: its clock starts (obtain_relay_circuit does this for every circuit).
void watch_circuit(RelayCircuit* circuit);
// A wait counted from now begins, one that may be shorter than the circuit's last (one side
// ended, a passive-mode reply is awaited, a bind listens, the line came up).
void circuit_wait_began(RelayCircuit* circuit);
// Bytes or a datagram moved: what keeps a relay from its idle time-out. Cheap; no re-arming.
void note_relayed(RelayCircuit* circuit);

}  // namespace qp

// The relay engine's entry points used outside the service engine.
#pragma once

namespace qp {

struct RelayCircuit;

// Closes a circuit with its sockets and releases its record.
void close_circuit(RelayCircuit* circuit);
// Restarts a circuit that waited for the line, by its resume operation: 0 its outbound
// connection, 1 its SOCKS bind, 2 its SOCKS UDP association.
void resume_circuit(RelayCircuit* circuit);

}  // namespace qp

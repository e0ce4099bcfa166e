// The SLP listener: it only receives. Its port is 67 of the machine address; the environment
// variable QUELLPORT_SLP_PORT moves it, so that the tests need not have that port.
#pragma once

namespace qp {

struct RelayCircuit;

inline constexpr int SLP_PORT = 67;

// SLP_PORT, or the port QUELLPORT_SLP_PORT names.
int slp_port();
// A datagram waits on the SLP socket: it is read, traced and discarded.
void slp_readable(RelayCircuit* circuit, int socket);

}  // namespace qp

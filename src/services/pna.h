// The PNA streaming proxy: the player's header names the stream server; the proxy connects
// there, relays the TCP connection, and forwards the server's UDP stream to the player's UDP
// port through a datagram socket of its own that it puts into the request instead.
#pragma once

namespace qp {

struct RelayCircuit;

// A new PNA circuit: PNA state 1, its fields cleared.
void pna_accept(RelayCircuit* circuit);
// PNA state 1: bytes of the header (and the request behind it).
void pna_header(RelayCircuit* circuit, const char* data, int length);
// The server connection is up: the connected reply, the datagram relay and the request. False
// when the circuit closed or waits for the server to take the request (the drain goes on).
bool pna_acknowledgement(RelayCircuit* circuit);
// The server connection failed: the error reply. The caller closes the circuit.
void pna_error_reply(RelayCircuit* circuit);
// A datagram from the stream server waits on the PNA server socket.
void pna_stream_datagram(RelayCircuit* circuit);

}  // namespace qp

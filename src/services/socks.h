// The SOCKS service: version 4 (and 4a) CONNECT and BIND, version 5 with the no-authentication
// method and CONNECT, BIND and UDP ASSOCIATE. Called by the relay engine and the outbound
// connection at the steps of a SOCKS circuit.
#pragma once
#include "platform/socket.h"

namespace qp {

struct RelayCircuit;

// SOCKS states of a circuit.
inline constexpr int SOCKS_NEW = 1;
inline constexpr int SOCKS4_CONNECTING = 2;
inline constexpr int SOCKS4_CONNECTED = 3;
inline constexpr int SOCKS4_BIND_WAITING = 4;
inline constexpr int SOCKS_BIND_CONNECTED = 5;
inline constexpr int SOCKS5_METHOD_AGREED = 11;
inline constexpr int SOCKS5_CONNECTING = 12;
inline constexpr int SOCKS5_CONNECTED = 13;
inline constexpr int SOCKS5_BIND_WAITING = 14;
inline constexpr int SOCKS5_UDP_ASSOCIATION = 20;

// Resume operations of a circuit parked by a dial in progress.
inline constexpr int RESUME_SOCKS5_BIND = 1;
inline constexpr int RESUME_SOCKS5_UDP = 2;

// SOCKS state 1 or 11: bytes the client sent. Leaves the client socket registered as the
// state needs (or the circuit closed).
void socks_request(RelayCircuit* circuit, const char* data, int length);
// The outbound connection is up (SOCKS state 2 or 12): the grant or success reply, then the
// circuit relays. The sockets are registered for read and close already.
void socks_connected(RelayCircuit* circuit);
// The connect attempt failed (SOCKS state 2 or 12): the rejection or failure reply. The caller
// closes the circuit.
void socks_connect_failed(RelayCircuit* circuit);
// The auxiliary listener of a BIND (SOCKS state 4 or 14) accepted `accepted` from `peer`.
void socks_bind_completion(RelayCircuit* circuit, Socket accepted, const SockAddr4& peer);
// Resume operations 1 and 2.
void socks5_bind(RelayCircuit* circuit);
void socks5_udp_association(RelayCircuit* circuit);

// A datagram waits on the UDP relay or UDP outward socket of an association.
void socks_datagram_readable(RelayCircuit* circuit, Socket socket);
// The answer of the lookup of a datagram's target (message 1027); error 0 when it answered.
void socks_datagram_lookup_answer(RelayCircuit* circuit, int error);

}  // namespace qp

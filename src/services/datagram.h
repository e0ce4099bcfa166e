// Datagram sockets of the service engine: one buffer that takes any datagram whole, and the
// datagram sockets the DNS, SOCKS and PNA services open towards the internet and the LAN.
#pragma once
#include <cstdint>

#include "platform/socket.h"

namespace qp {

// The largest payload of an IPv4 datagram.
inline constexpr int DATAGRAM_LIMIT = 65507;

// Shared, as the relay's receive buffer is: valid from a receive to the end of the handling
// of the same message. DATAGRAM_LIMIT + 1 bytes.
unsigned char* datagram_receive_buffer();
// Receives one datagram into that buffer: its length (0 or more) and the sender, or -1.
int receive_datagram(Socket socket, SockAddr4* from);

// A datagram socket bound to `address` (network order) with a port the system picks, and
// registered for read, accept and close. INVALID_SOCKET after the trace of what failed
// ("error - socket", "error - bind", "error - select").
Socket open_bound_datagram_socket(std::uint32_t address);
// The same on the outward address ("opening out udp").
Socket open_outward_datagram_socket();
// The port a socket is bound to (host order), 0 when it cannot be read.
int bound_port(Socket socket);

}  // namespace qp

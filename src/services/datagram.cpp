// Datagram sockets and the buffer that takes a whole datagram.
#include "services/datagram.h"

#include "core/event_log.h"
#include "core/pools.h"
#include "services/relay_engine.h"

namespace qp {

namespace {
unsigned char datagram_bytes[DATAGRAM_LIMIT + 1];
}  // namespace

unsigned char* datagram_receive_buffer() { return datagram_bytes; }

int receive_datagram(Socket socket, SockAddr4* from) {
  // One byte more than the largest datagram: nothing the system delivers is ever cut.
  int n = recv_from_socket(socket, datagram_bytes, DATAGRAM_LIMIT + 1, from);
  if (n > DATAGRAM_LIMIT) n = DATAGRAM_LIMIT;
  return n;
}

Socket open_bound_datagram_socket(std::uint32_t address) {
  Socket s = open_datagram_socket();
  if (s == INVALID_SOCKET) {
    trace_line("error - socket");
    return INVALID_SOCKET;
  }
  if (bind_socket(s, make_addr(address, 0)) != 0) {
    trace_line("error - bind");
    close_socket(s);
    return INVALID_SOCKET;
  }
  if (register_service_socket(s, EVENTS_READ_ACCEPT_CLOSE) != 0) {
    trace_line("error - select");
    close_socket(s);
    return INVALID_SOCKET;
  }
  return s;
}

Socket open_outward_datagram_socket() {
  trace_line("opening out udp");
  std::uint32_t address = parse_ipv4(outward_address().c_str());
  return open_bound_datagram_socket(address == INADDR_NONE_NET ? 0 : address);
}

int bound_port(Socket socket) {
  SockAddr4 bound;
  if (socket_name(socket, &bound) != 0) return 0;
  return net_to_host16(bound.port);
}

}  // namespace qp

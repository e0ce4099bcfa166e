// The SLP listener. It keeps receiving after each datagram: a socket left unread would only
// collect datagrams until its buffer is full.
#include "services/slp.h"

#include <cstdlib>

#include "core/event_log.h"
#include "core/pools.h"
#include "services/datagram.h"
#include "services/relay_engine.h"

namespace qp {

int slp_port() {
  const char* seam = std::getenv("QUELLPORT_SLP_PORT");
  int port = seam ? std::atoi(seam) : 0;
  return port > 0 && port <= 65535 ? port : SLP_PORT;
}

void slp_readable(RelayCircuit* c, int socket) {
  register_service_socket(socket, EVENTS_NONE);
  register_service_socket(socket, EVENTS_CLOSE);
  SockAddr4 from;
  if (receive_datagram(socket, &from) >= 0) {
    c->peer_address = from;
    trace_linef("SLP read out dgram %s:%d", format_ipv4(from.address).c_str(), net_to_host16(from.port));
  }
  register_service_socket(socket, EVENTS_READ_CLOSE);
}

}  // namespace qp

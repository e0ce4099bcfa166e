// The SOCKS 5 UDP association: the relay socket the client sends to, the outward socket towards
// the targets, and the datagrams each way with the header of RFC 1928 put on or taken off.
//
// Only the client's own address may use its association: a datagram on the relay socket from
// any other sender is dropped. The client's UDP endpoint is the peer address of the circuit.
// Datagrams are carried whole, up to the largest an IPv4 datagram can be.
#include <cstdio>
#include <cstring>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "services/datagram.h"
#include "services/outbound.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/service_table.h"
#include "services/socks.h"
#include "services/socks_request.h"

namespace qp {

namespace {

constexpr int UDP_HEADER_IPV4 = 10;  // RSV (2), FRAG, ATYP 1, address (4), port (2)

// After a datagram has been handled (or dropped), both the association's sockets read again.
void read_again(RelayCircuit* c) {
  if (register_service_socket(c->udp_relay_socket, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0)
    close_circuit(c);
}

void send_to_target(RelayCircuit* c, std::uint32_t address) {
  SockAddr4 to = make_addr(address, static_cast<std::uint16_t>(c->target_port));
  int sent = send_to_socket(c->udp_outward_socket, c->datagram_buffer.data(), c->datagram_length, to);
  trace_linef("sending %d bytes to %d %s port %d", sent, c->udp_outward_socket.get(), format_ipv4(address).c_str(),
              c->target_port);
  read_again(c);
}

void client_datagram(RelayCircuit* c) {
  register_service_socket(c->client_socket, EVENTS_NONE);
  register_service_socket(c->udp_relay_socket, EVENTS_CLOSE);
  SockAddr4 from;
  int n = receive_datagram(c->udp_relay_socket, &from);
  if (n < 0) {
    read_again(c);
    return;
  }
  const unsigned char* bytes = datagram_receive_buffer();
  trace_linef("read %s out dgram", format_ipv4(from.address).c_str());
  if (from.address != c->client_address.address) {
    trace_line("error udp datagram from another host");
    read_again(c);
    return;
  }
  c->peer_address = from;
  SocksRequest header;
  int fragment = 0;
  SocksParse p = parse_socks5_udp_header(bytes, n, &header, &fragment);
  if (p == SocksParse::bad && n >= 2) trace_line("error invalid udp datagram");
  bool named = header.address_type == SOCKS_ATYP_DOMAIN && header.host[0];
  if (p != SocksParse::done || fragment != 0 || header.address_type == SOCKS_ATYP_IPV6 ||
      (header.address_type == SOCKS_ATYP_DOMAIN && !named) || header.port == 0) {
    read_again(c);
    return;
  }
  std::string target = named ? std::string(header.host.data()) : format_ipv4(header.address);
  copy_bounded(c->target_text.data(), c->target_text.size(), target.c_str());
  c->target_port = header.port;
  c->datagram_length = n - header.length;
  c->datagram_buffer.assign(bytes + header.length, bytes + n);
  // The line, for a target that is not on this machine.
  std::uint64_t generation = circuit_generation(c);
  c->dial_only = 1;
  outbound_connection(c);
  if (!circuit_alive(c, generation)) return;
  if (c->waiting_for_line) {
    // A datagram does not wait for a dial: it is dropped, and the association stays.
    trace_line("dialup busy, udp datagram dropped");
    c->waiting_for_line = 0;
    read_again(c);
    return;
  }
  if (c->udp_outward_socket <= 0) {
    status_list_line(" UDP SOCKS connection", CAT_SOCKS);
    Socket out = open_outward_datagram_socket();
    if (out == INVALID_SOCKET) {
      trace_line("error creating out udp");
      close_circuit(c);
      return;
    }
    c->udp_outward_socket = out;
    if (!pump_keeping(c)) return;
  }
  c->lookup_state = 0;
  trace_line("udp relay");
  std::uint32_t address = parse_ipv4(c->target_text.data());
  if (address != INADDR_NONE_NET) {
    send_to_target(c, address);
    return;
  }
  c->lookup_state = 1;
  LookupHandle handle = async_get_host_by_name(service_window, MSG_SOCKS_UDP_LOOKUP, c->target_text.data(),
                                               c->host_lookup_answer.data(),
                                               static_cast<int>(c->host_lookup_answer.size()));
  if (handle == 0) {
    trace_line("error getting host name");
    close_circuit(c);
    return;
  }
  c->host_lookup_handle = handle;
}

void target_datagram(RelayCircuit* c) {
  register_service_socket(c->udp_outward_socket, EVENTS_CLOSE);
  // Received behind room for the header, so it goes back to the client in one piece.
  unsigned char* buffer = datagram_receive_buffer();
  SockAddr4 from;
  int n = recv_from_socket(c->udp_outward_socket, buffer + UDP_HEADER_IPV4, DATAGRAM_LIMIT + 1 - UDP_HEADER_IPV4, &from);
  if (n >= 0) trace_linef("read %s in dgram", format_ipv4(from.address).c_str());
  if (n > DATAGRAM_LIMIT - UDP_HEADER_IPV4) {
    trace_line("error udp datagram too large for its header");
  } else if (n >= 0) {
    buffer[0] = buffer[1] = buffer[2] = 0;
    buffer[3] = SOCKS_ATYP_IPV4;
    std::memcpy(buffer + 4, &from.address, 4);
    std::memcpy(buffer + 8, &from.port, 2);  // both in network order already
    int total = n + UDP_HEADER_IPV4;
    send_to_socket(c->udp_relay_socket, buffer, total, c->peer_address);
    char text[64];
    std::snprintf(text, sizeof text, "sent %d bytes to client %d", total, c->client_socket.get());
    trace_line(text, buffer, total);
  }
  if (register_service_socket(c->udp_outward_socket, EVENTS_READ_CLOSE) != 0) {
    close_circuit(c);
    return;
  }
  read_again(c);
}

}  // namespace

void socks5_udp_association(RelayCircuit* c) {
  trace_line("relay udp request (socks 5)");
  c->waiting_for_line = 0;
  int line = bring_line_up();
  if (line == DIAL_IN_PROGRESS) {
    trace_line("dialup returned busy");
    c->waiting_for_line = 1;
    c->resume_operation = RESUME_SOCKS5_UDP;
    return;
  }
  if (line != LINE_UP) {
    trace_line("dialup failed");
    close_circuit(c);
    return;
  }
  trace_line("now online");
  arm_inactivity_countdown();
  Socket relay = open_datagram_socket();
  if (relay == INVALID_SOCKET) {
    trace_line("error - socket");
    close_circuit(c);
    return;
  }
  c->udp_relay_socket = relay;  // from here close_circuit closes it
  int port = 0;
  if (bind_socket(relay, make_addr(0, 0)) != 0) trace_line("error - bind");
  else if (register_service_socket(relay, EVENTS_READ_ACCEPT_CLOSE) == 0) port = bound_port(relay);
  std::uint32_t machine = parse_ipv4(runtime.machine_address.data());
  if (machine == INADDR_NONE_NET) machine = 0;
  // The success reply names the machine address and the relay's port; the failure reply zeros.
  unsigned char reply[10] = {5, static_cast<unsigned char>(port != 0 ? 0 : 1), 0, 1};
  if (port != 0) {
    std::memcpy(reply + 4, &machine, 4);
    reply[8] = static_cast<unsigned char>(port >> 8);
    reply[9] = static_cast<unsigned char>(port);
  }
  if (send_socket(c->client_socket, reply, 10) != 10) trace_line("error sending reply");
  if (port == 0) {
    close_circuit(c);
    return;
  }
  trace_linef("bind (udp) to %s port %d OK", runtime.machine_address.data(), port);
  pump_keeping(c);
}

void socks_datagram_readable(RelayCircuit* c, Socket socket) {
  if (socket == c->udp_relay_socket) client_datagram(c);
  else target_datagram(c);
}

void socks_datagram_lookup_answer(RelayCircuit* c, int error) {
  c->host_lookup_handle = 0;
  c->lookup_state = 0;
  std::uint32_t address = error == 0 ? host_entry_address(c->host_lookup_answer.data(), 0) : INADDR_NONE_NET;
  if (address == INADDR_NONE_NET) {
    close_circuit(c);
    return;
  }
  send_to_target(c, address);
}

}  // namespace qp

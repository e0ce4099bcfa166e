// PNA circuits, in the order a player meets them: the header, the replies, the request and the
// datagram relay set up on the way, and the stream datagrams.
#include "services/pna.h"

#include <cstring>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "services/datagram.h"
#include "services/outbound.h"
#include "services/pna_header.h"
#include "services/relay.h"
#include "services/relay_engine.h"

namespace qp {

namespace {

// Negotiates with a PNA player and then forwards the server's datagrams to it. pna_accept resets
// the circuit, and pna_header gathers the header in the pending buffer, keeps the request that
// follows it there and starts the outbound connection. Once the server is connected,
// pna_acknowledgement answers the player, puts a proxy port into the request and sends it on. From
// then on pna_stream_datagram passes each datagram to the address recorded in pna_destination. The
// request must stay in the pending buffer until the acknowledgement, as the port is rewritten
// there.
constexpr unsigned char HEADER_COMPLETE[] = {0x00, 0x02, 0x01, 0x01};
constexpr unsigned char CONNECTED[] = {0x00, 0x04, 0x06, 0x00, 'O', 'K'};
constexpr unsigned char FAILED[] = {0x00, 0x07, 0x06, 0x01, 'E', 'r', 'r', 'o', 'r'};

// Puts the proxy's own datagram socket into the request in place of the player's UDP port.
void set_up_datagram_relay(RelayCircuit* c) {
  int at = c->udp_port_position;
  // Both port bytes must lie within the request: with 10 bytes pending, position 8 is accepted and
  // 9 is not. The -1 set by pna_accept is refused here too.
  if (at < 0 || at + 2 > c->pending_length) {
    trace_linef("error %d unavailable", at);
    return;
  }
  unsigned char* port = reinterpret_cast<unsigned char*>(c->pending_buffer.data()) + at;
  // The port is stored high byte first: 0x1B 0x58 is 7000. The new port takes the same two bytes,
  // so nothing else in the request moves.
  int player_port = port[0] << 8 | port[1];
  Socket s = open_outward_datagram_socket();
  if (s == INVALID_SOCKET) return;
  c->pna_server_socket = s;  // from here close_circuit closes it
  int q = bound_port(s);
  // Without a port the request goes out unchanged; the socket stays with the circuit until that
  // closes.
  if (q == 0) return;
  trace_linef("created port:%d", q);
  port[0] = static_cast<unsigned char>(q >> 8);
  port[1] = static_cast<unsigned char>(q);
  // Datagrams go to the address the client connected from, at the port its request named.
  c->pna_destination = make_addr(c->client_address.address, static_cast<std::uint16_t>(player_port));
}

}  // namespace

void pna_accept(RelayCircuit* c) {
  c->pna_state = 1;
  c->pna_host.clear();
  c->pna_port = 0;
  // 0 would be a valid position, so -1 stands for no port.
  c->udp_port_position = -1;
  c->tcp_only = 0;
  c->pna_server_socket = 0;
}

void pna_header(RelayCircuit* c, const char* data, int length) {
  if (length <= 0) return;
  trace_line("pna command");
  if (!append_pending(c, data, length)) {  // a header that fills the buffer is none
    close_circuit(c);
    return;
  }
  // Each receive reads the header again from its first byte.
  PnaHeader h;
  PnaParse p = parse_pna_header(reinterpret_cast<const unsigned char*>(c->pending_buffer.data()), c->pending_length, &h);
  if (h.host[0]) trace_linef("got pna host %s", h.host.data());
  if (h.port) trace_linef("got pna port %d", h.port);
  if (p == PnaParse::bad_opcode) trace_line("invalid pna opcode");
  // A finished header must name both a host and a port, since the connection has no other source
  // for them.
  if (p == PnaParse::bad || (p == PnaParse::done && (!h.host[0] || h.port == 0))) {
    close_circuit(c);
    return;
  }
  if (p != PnaParse::done) {
    if (register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0) close_circuit(c);
    return;
  }
  copy_bounded(c->pna_host.data(), c->pna_host.size(), h.host.data());
  c->pna_port = static_cast<std::uint16_t>(h.port);
  c->udp_port_position = h.udp_port_position;
  c->tcp_only = h.tcp_only;
  // The request follows the end record.
  int rest = c->pending_length - h.request_start;
  std::memmove(c->pending_buffer.data(), c->pending_buffer.data() + h.request_start, static_cast<std::size_t>(rest));
  c->pending_length = rest;
  c->pending_buffer.data()[rest] = 0;
  // Leaving state 1 also takes the circuit off the handshake timeout's watch.
  c->pna_state = 2;
  // outbound_connection may close the circuit and release its record, so the generation is noted
  // first and checked before the circuit is used again.
  std::uint64_t generation = circuit_generation(c);
  if (send_socket(c->client_socket, HEADER_COMPLETE, sizeof HEADER_COMPLETE) != sizeof HEADER_COMPLETE) {
    close_circuit(c);
    return;
  }
  outbound_connection(c);
  // Not read again until the server is connected; the close is still seen.
  if (circuit_alive(c, generation) && c->connect_state != 4 && register_service_socket(c->client_socket, EVENTS_CLOSE) != 0)
    close_circuit(c);
}

bool pna_acknowledgement(RelayCircuit* c) {
  // 1.
  if (send_socket(c->client_socket, CONNECTED, sizeof CONNECTED) != sizeof CONNECTED) {
    close_circuit(c);
    return false;
  }
  trace_line("read pna reply", CONNECTED, sizeof CONNECTED);
  // 2.
  if (!c->tcp_only) set_up_datagram_relay(c);
  // 3.
  if (c->pending_length > 0) {
    trace_line("writing pna", c->pending_buffer.data(), c->pending_length);
    int n = send_socket(c->upstream_socket, c->pending_buffer.data(), c->pending_length);
    if (n < 0 && last_error() != WSAEWOULDBLOCK) {
      close_circuit(c);
      return false;
    }
    // A send that would block has taken nothing, so the whole request counts as left over.
    if (n < 0) n = 0;
    if (n < c->pending_length) {
      trace_linef("over run %d:%d", c->pending_length - n, c->upstream_socket.get());
      // If 150 of 200 bytes went out, the last 50 move to the front and wait for the server to
      // take them. The client is meanwhile watched for close only, so no later bytes are read
      // while these wait.
      std::memmove(c->pending_buffer.data(), c->pending_buffer.data() + n, static_cast<std::size_t>(c->pending_length - n));
      c->pending_length -= n;
      c->pending_buffer.data()[c->pending_length] = 0;
      c->connect_state = 4;
      if (block_towards(c, c->upstream_socket) != 0 || register_service_socket(c->client_socket, EVENTS_CLOSE) != 0)
        close_circuit(c);
      // The circuit may be alive here: false tells connected() to leave the state and
      // registrations as set above.
      return false;
    }
    clear_pending(c);
  }
  return true;
}

void pna_error_reply(RelayCircuit* c) {
  // A failed send is only traced, and the circuit is not closed here.
  if (send_socket(c->client_socket, FAILED, sizeof FAILED) != sizeof FAILED) trace_line("error sending response");
  trace_line("invalid pna reply", FAILED, sizeof FAILED);
}

void pna_stream_datagram(RelayCircuit* c) {
  Socket server = c->pna_server_socket;
  // Read notifications are held off while this datagram is handled; the registration at the end
  // turns them on again, also after a failed receive.
  register_service_socket(server, EVENTS_CLOSE);
  SockAddr4 from;
  int n = receive_datagram(server, &from);
  if (n >= 0) trace_linef("read from %s (pna in dgram)", format_ipv4(from.address).c_str());
  // The socket towards the player is opened at the first datagram and kept for later ones. If
  // opening fails, this datagram is dropped and the next one tries again.
  if (n >= 0 && c->pna_client_socket <= 0) {
    std::uint32_t machine = parse_ipv4(runtime.machine_address.data());
    Socket s = open_bound_datagram_socket(machine == INADDR_NONE_NET ? 0 : machine);
    if (s != INVALID_SOCKET) c->pna_client_socket = s;
  }
  if (n >= 0 && c->pna_client_socket > 0) {
    // A failed send is traced and the stream goes on, as a datagram may be lost anyway.
    int sent = send_to_socket(c->pna_client_socket, datagram_receive_buffer(), n, c->pna_destination);
    trace_linef("wrote %d:%d ret %d ip %s:%d ", n, c->pna_client_socket, sent,
                format_ipv4(c->pna_destination.address).c_str(), net_to_host16(c->pna_destination.port));
  }
  if (register_service_socket(server, EVENTS_READ_CLOSE) != 0) close_circuit(c);
}

}  // namespace qp

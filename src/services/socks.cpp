// SOCKS requests, in the order a circuit meets them: the request (version 4, or version 5's
// method selection and then its request), the connect replies, BIND and its completion. The
// UDP association is in socks_udp.cpp.
//
// The request bytes collect in the pending buffer. A message is taken off its front once it is
// whole; what the client sent after it stays there, so a version 5 request sent with its
// method selection, or data sent before the reply, is not lost.
#include "services/socks.h"

#include <cstdio>
#include <cstring>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "services/circuit_timeouts.h"
#include "services/outbound.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/socks_request.h"

namespace qp {

namespace {

constexpr unsigned char V4_GRANTED = 90;
constexpr unsigned char V4_REJECTED = 91;
constexpr unsigned char V5_SUCCEEDED = 0;
constexpr unsigned char V5_FAILURE = 1;
constexpr unsigned char V5_UNSUPPORTED_ADDRESS_REPLY = 5;  // with address type 0
constexpr unsigned char V5_COMMAND_NOT_SUPPORTED = 7;
constexpr unsigned char V5_ADDRESS_TYPE_NOT_SUPPORTED = 8;

const unsigned char* pending_bytes(const RelayCircuit* c) {
  return reinterpret_cast<const unsigned char*>(c->pending_buffer.data());
}

// Takes `n` bytes off the front of the pending buffer.
void consume_pending(RelayCircuit* c, int n) {
  if (n >= c->pending_length) {
    clear_pending(c);
    return;
  }
  std::memmove(c->pending_buffer.data(), c->pending_buffer.data() + n, c->pending_length - n);
  c->pending_length -= n;
  c->pending_buffer.data()[c->pending_length] = 0;
}

bool send_bytes(Socket s, const unsigned char* bytes, int n) { return send_socket(s, bytes, n) == n; }

// 0, CD, port, address.
void v4_reply(unsigned char (&r)[8], unsigned char code, int port, std::uint32_t address) {
  r[0] = 0;
  r[1] = code;
  r[2] = static_cast<unsigned char>(port >> 8);
  r[3] = static_cast<unsigned char>(port);
  std::memcpy(r + 4, &address, 4);
}

bool send_v4_reply(RelayCircuit* c, unsigned char code, int port, std::uint32_t address) {
  unsigned char r[8];
  v4_reply(r, code, port, address);
  return send_bytes(c->client_socket, r, 8);
}

// 5, REP, 0, ATYP, address, port.
bool send_v5_reply(RelayCircuit* c, unsigned char rep, std::uint32_t address, int port, unsigned char atyp = 1) {
  unsigned char r[10] = {5, rep, 0, atyp};
  std::memcpy(r + 4, &address, 4);
  r[8] = static_cast<unsigned char>(port >> 8);
  r[9] = static_cast<unsigned char>(port);
  return send_bytes(c->client_socket, r, 10);
}

bool send_v5_failure(RelayCircuit* c, unsigned char rep = V5_FAILURE) { return send_v5_reply(c, rep, 0, 0); }

std::uint32_t address_of(const char* dotted) {
  std::uint32_t a = parse_ipv4(dotted);
  return a == INADDR_NONE_NET ? 0 : a;
}

// The target text and port of a request.
void set_target(RelayCircuit* c, const SocksRequest& r) {
  std::string text = r.address_type == SOCKS_ATYP_DOMAIN ? std::string(r.host.data()) : format_ipv4(r.address);
  copy_bounded(c->target_text.data(), c->target_text.size(), text.c_str());
  c->target_port = r.port;
}

// The BIND's listening socket on any local address; its port, or 0 (traced with `traced`).
int open_bind_listener(RelayCircuit* c, bool traced) {
  Socket aux = open_stream_socket();
  if (aux == INVALID_SOCKET) {
    if (traced) trace_line("error can't get socket");
    return 0;
  }
  c->auxiliary_listener = aux;  // from here close_circuit closes it
  if (bind_socket(aux, make_addr(0, 0)) != 0) {
    if (traced) trace_line("error can't bind");
    return 0;
  }
  if (listen_socket(aux, 5) != 0) {
    if (traced) trace_line("error can't listen");
    return 0;
  }
  SockAddr4 bound;
  if (register_service_socket(aux, EVENTS_READ_ACCEPT_CLOSE) != 0 || socket_name(aux, &bound) != 0) {
    if (traced) trace_line("error getsockname");
    return 0;
  }
  circuit_wait_began(c);  // for its peer to connect
  return net_to_host16(bound.port);
}

// --- version 4 -----------------------------------------------------------------------------

void socks4_bind(RelayCircuit* c) {
  trace_line("request for binf (socks 4)");
  int port = open_bind_listener(c, false);
  if (port == 0) {
    send_v4_reply(c, V4_REJECTED, 0, 0);
    close_circuit(c);
    return;
  }
  std::string outward = outward_address();
  trace_line("bind OK");
  status_list_line(" SOCKS V4 command", CAT_SOCKS);
  if (!send_v4_reply(c, V4_GRANTED, port, address_of(outward.c_str()))) close_circuit(c);
}

void socks4(RelayCircuit* c) {
  SocksRequest r;
  SocksParse p = parse_socks4_request(pending_bytes(c), c->pending_length, &r);
  if (p == SocksParse::need_more) {
    trace_line("need more (socks 4)");
    return;
  }
  if (p != SocksParse::done || (r.command != 1 && r.command != 2)) {
    close_circuit(c);
    return;
  }
  set_target(c, r);
  consume_pending(c, r.length);
  if (r.command == 1) {
    trace_line("connect (socks 4)");
    status_list_line(" SOCKS V4 command", CAT_SOCKS);
    c->socks_state = SOCKS4_CONNECTING;
    outbound_connection(c);
    return;
  }
  c->socks_state = SOCKS4_BIND_WAITING;
  if (c->pending_length > 0) c->early_data = 1;
  socks4_bind(c);
}

// --- version 5 -----------------------------------------------------------------------------

// SOCKS state 1: the method selection. True when the request may follow at once.
bool socks5_methods(RelayCircuit* c) {
  trace_line("method cmd");
  bool no_auth = false;
  int consumed = 0;
  if (parse_socks5_methods(pending_bytes(c), c->pending_length, &no_auth, &consumed) != SocksParse::done) return false;
  if (!no_auth) {
    static const unsigned char refused[2] = {5, 0xFF};
    send_bytes(c->client_socket, refused, 2);
    clear_pending(c);
    trace_line("error unsupported command (method)");
    return false;  // the client is expected to close
  }
  c->socks_state = SOCKS5_METHOD_AGREED;
  consume_pending(c, consumed);
  static const unsigned char agreed[2] = {5, 0};
  if (!send_bytes(c->client_socket, agreed, 2)) trace_line("error sending response (method cmd)");
  return pump_keeping(c) && c->pending_length > 0;
}

// SOCKS state 11: the request.
void socks5_command(RelayCircuit* c) {
  trace_line("new command (connect/bind)");
  SocksRequest r;
  SocksParse p = parse_socks5_request(pending_bytes(c), c->pending_length, &r);
  if (p == SocksParse::need_more) {
    trace_line("error incomplete command (socks 5)");
    return;
  }
  if (p == SocksParse::bad_address) {
    send_v5_reply(c, V5_UNSUPPORTED_ADDRESS_REPLY, 0, 0, 0);
    close_circuit(c);
    return;
  }
  // An IPv6 address cannot be reached from here; an empty or cut name and port 0 name nothing.
  bool unreachable = p == SocksParse::bad || (r.address_type == SOCKS_ATYP_DOMAIN && !r.host[0]) ||
                     (r.command == 1 && r.port == 0);
  if (r.address_type == SOCKS_ATYP_IPV6 || unreachable || r.command < 1 || r.command > 3) {
    unsigned char rep = r.address_type == SOCKS_ATYP_IPV6 ? V5_ADDRESS_TYPE_NOT_SUPPORTED
                        : unreachable                     ? V5_FAILURE
                                                          : V5_COMMAND_NOT_SUPPORTED;
    send_v5_failure(c, rep);
    close_circuit(c);
    return;
  }
  set_target(c, r);
  consume_pending(c, r.length);
  if (r.command == 1) {
    status_list_line(" SOCKS V5 command", CAT_SOCKS);
    c->socks_state = SOCKS5_CONNECTING;
    trace_linef("request connect to %s port %d", c->target_text.data(), c->target_port);
    outbound_connection(c);
  } else if (r.command == 2) {
    status_list_line(" SOCKS V5 command", CAT_SOCKS);
    trace_line("new command (bind 5)");
    c->socks_state = SOCKS5_BIND_WAITING;
    if (c->pending_length > 0) c->early_data = 1;
    socks5_bind(c);
  } else {
    trace_line("new command (udp)");
    c->socks_state = SOCKS5_UDP_ASSOCIATION;
    clear_pending(c);  // nothing the client sends on its TCP connection is relayed now
    socks5_udp_association(c);
  }
}

void socks5(RelayCircuit* c) {
  trace_line("new socks 5 command");
  if (c->pending_length < 2) {
    trace_line("need more...");
    return;
  }
  if (c->socks_state == SOCKS_NEW && !socks5_methods(c)) return;
  socks5_command(c);
}

}  // namespace

// --- the interface --------------------------------------------------------------------------

void socks_request(RelayCircuit* c, const char* data, int length) {
  trace_line("new command (socks)");
  std::uint64_t generation = circuit_generation(c);
  // Any request fits the buffer many times over: what does not is no request.
  if (!append_pending(c, data, length)) {
    close_circuit(c);
    return;
  }
  if (c->pending_length < 1) return;
  if (c->pending_buffer[0] == 4 && c->socks_state == SOCKS_NEW) socks4(c);
  else if (c->pending_buffer[0] == 5) socks5(c);
  else close_circuit(c);
  if (!circuit_alive(c, generation)) return;
  // The client is not read while its target is being reached: what it sends meanwhile waits in
  // the system until the relay starts.
  bool connecting = c->socks_state == SOCKS4_CONNECTING || c->socks_state == SOCKS5_CONNECTING;
  if (register_service_socket(c->client_socket, connecting ? EVENTS_CLOSE : EVENTS_READ_CLOSE) != 0) close_circuit(c);
}

void socks_connected(RelayCircuit* c) {
  if (c->socks_state == SOCKS5_CONNECTING) {
    if (!send_v5_reply(c, V5_SUCCEEDED, address_of(c->upstream_address_text.data()), c->target_port)) {
      trace_line("error sending reply");
      close_circuit(c);
      return;
    }
    c->socks_state = SOCKS5_CONNECTED;
  } else {
    SockAddr4 local;
    int port = socket_name(c->upstream_socket, &local) == 0 ? net_to_host16(local.port) : 0;
    unsigned char grant[8];
    v4_reply(grant, V4_GRANTED, port, address_of(runtime.machine_address.data()));
    trace_line("connected socks4", grant, 8);
    if (!send_bytes(c->client_socket, grant, 8)) {
      close_circuit(c);
      return;
    }
    c->socks_state = SOCKS4_CONNECTED;
  }
  c->connect_state = 4;
  // Bytes the client sent behind its request go first.
  if (c->pending_length > 0) relay_pending(c, c->client_socket, c->upstream_socket);
}

void socks_connect_failed(RelayCircuit* c) {
  bool sent = true;
  if (c->socks_state == SOCKS5_CONNECTING) sent = send_v5_failure(c);
  else if (c->socks_state == SOCKS4_CONNECTING)
    sent = send_v4_reply(c, V4_REJECTED, c->target_port, address_of(c->target_text.data()));
  if (!sent) trace_line("error sending response");
}

void socks5_bind(RelayCircuit* c) {
  trace_line("request for bind (socks 5)");
  c->waiting_for_line = 0;
  int line = bring_line_up();
  if (line == DIAL_IN_PROGRESS) {
    trace_line("suspending - dialup busy");
    c->waiting_for_line = 1;
    c->resume_operation = RESUME_SOCKS5_BIND;
    return;
  }
  if (line != LINE_UP) {
    trace_line("Online - failed");
    close_circuit(c);
    return;
  }
  trace_line("Now online");
  arm_inactivity_countdown();
  int port = open_bind_listener(c, true);
  if (port == 0) {
    // Without a socket the circuit just ends; a socket that would not listen gets the reply.
    if (c->auxiliary_listener > 0 && !send_v5_failure(c)) trace_line("error sending response");
    close_circuit(c);
    return;
  }
  std::string outward = outward_address();
  trace_linef("bind (socks) host %s port %d", outward.c_str(), port);
  if (!send_v5_reply(c, V5_SUCCEEDED, address_of(outward.c_str()), port)) trace_line("error sending response");
  pump_keeping(c);
}

void socks_bind_completion(RelayCircuit* c, Socket accepted, const SockAddr4& peer) {
  bool version4 = c->socks_state == SOCKS4_BIND_WAITING;
  c->upstream_socket = accepted;  // from here close_circuit closes it
  c->client_address = peer;
  std::string from = format_ipv4(peer.address);
  copy_bounded(c->client_address_text.data(), c->client_address_text.size(), from.c_str());
  c->socks_state = SOCKS_BIND_CONNECTED;
  bool nonblocking = register_service_socket(accepted, EVENTS_NONE) == 0;
  // The connection must come from the host the request named. Version 5 may name none (0.0.0.0
  // or a name), and then any host is taken, as version 5 clients expect.
  std::uint32_t expected = parse_ipv4(c->target_text.data());
  bool checked = version4 || (expected != INADDR_NONE_NET && expected != 0);
  bool wrong_host = checked && peer.address != expected;
  if (wrong_host || !nonblocking) {
    trace_linef("bind: connection from %s refused", from.c_str());
    bool sent = version4 ? send_v4_reply(c, V4_REJECTED, c->target_port, address_of(c->target_text.data()))
                         : send_v5_failure(c);
    if (!sent && !version4) trace_line("error sending response");
    close_circuit(c);
    return;
  }
  set_linger(c->client_socket, 0);
  set_linger(accepted, 0);
  bool sent = version4 ? send_v4_reply(c, V4_GRANTED, c->target_port, address_of(c->target_text.data()))
                       : send_v5_reply(c, V5_SUCCEEDED, peer.address, net_to_host16(peer.port));
  if (!sent) {
    if (!version4) trace_line("error sending response");
    close_circuit(c);
    return;
  }
  trace_linef(version4 ? "connected (socks) %d <-> %d" : "connection made (socks) %d <-> %d", c->client_socket.get(),
              accepted);
  c->connect_state = 4;
  close_socket(c->auxiliary_listener);
  c->auxiliary_listener = 0;
  if (c->early_data && c->pending_length > 0) {
    std::uint64_t generation = circuit_generation(c);
    if (!early_data_flush(c, version4 ? 4 : 5) || !circuit_alive(c, generation)) return;
    if (c->blocked) return;  // the drain registers both sides when it is done
  }
  c->early_data = 0;
  if (register_service_socket(c->upstream_socket, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0)
    close_circuit(c);
}

}  // namespace qp

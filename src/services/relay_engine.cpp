// The service window: accept by kind, read dispatch, relay with back-pressure, drain, early
// data, connect and lookup answers, close, and the mail-and-news hang-up timer.
//
// Back-pressure: a circuit holds at most one receive (RECEIVE_LIMIT bytes) in its pending
// buffer. While it is there, the socket that produced it is registered for close only and the
// blocked socket for write and close (message 2019), so neither side is read until the drain
// has delivered it.
//
// Ends: a peer's orderly close ends one direction (half_close.h); the circuit closes when both
// have ended, each after what it carried has been delivered.
#include "services/relay_engine.h"

#include <cstdio>
#include <cstring>

#include "core/connections.h"
#include "core/event_log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "platform/profile.h"
#include "services/dns_proxy.h"
#include "services/circuit_timeouts.h"
#include "services/half_close.h"
#include "services/line_reader.h"
#include "services/mail_news.h"
#include "services/outbound.h"
#include "services/pna.h"
#include "services/port_mappings.h"
#include "services/relay.h"
#include "services/service_table.h"
#include "services/slp.h"
#include "services/socks.h"
#include "services/socks_request.h"

namespace qp {

namespace {

char shared_receive[RECEIVE_LIMIT + 1];
constexpr int RELAY_BLOCKS_PER_NOTIFICATION = 8;

// Records are never freed, so a pointer stays valid, but it may stand for a newer circuit
// after a pump: each circuit a record carries gets a generation of its own.
std::uint64_t generation_counter = 0;

bool is_datagram_circuit(const RelayCircuit* c) { return c->dns_mark || c->slp_mark; }

// A SOCKS or PNA circuit whose target is being reached, or a POP3 or FTP login the proxy makes
// for its client: the client is not read meanwhile. What it sends waits in the system.
bool reaching_target(const RelayCircuit* c) {
  return c->connect_state != 4 && (c->socks_state == 2 || c->socks_state == 12 || c->pna_state == 2 ||
                                   c->pop3_state == 2 || c->ftp_mapping_state == FTP_LOGGING_IN);
}

// Bytes the proxy reads as lines, one at a time: a login's lines, an FTP client's commands and
// the server's reply to PASV or EPSV.
bool reads_lines(const RelayCircuit* c, bool from_client) {
  if (!from_client) return ftp_awaits_reply(c);
  return c->pop3_state == 1 || c->ftp_mapping_state == FTP_AWAITING_USER || ftp_control_relaying(c);
}

void copy_cut(char* out, std::size_t size, const char* text) { copy_bounded(out, size, text); }

// Sends until all is gone or a send fails. A partial send is followed by another attempt, so
// that a socket that is full ends in a would-block failure: only that re-enables its write
// notification. The bytes sent; *error is 0 when all went, else the failing send's error.
int send_until_blocked(Socket socket, const char* data, int length, int* error) {
  int total = 0;
  *error = 0;
  while (total < length) {
    int n = send_socket(socket, data + total, length - total);
    if (n < 0) {
      *error = last_error();
      return total;
    }
    total += n;
  }
  return total;
}

// --- accept ---------------------------------------------------------------------------------

bool accept_client(Socket socket, bool first_of_batch);

void on_accept(Socket socket) {
  trace_line("winsock accept msg");
  // 2. An auxiliary listener: a SOCKS bind or an FTP data connection arrives.
  if (RelayCircuit* c = circuit_by_auxiliary_listener(socket)) {
    SockAddr4 peer;
    Socket accepted = accept_socket(socket, &peer);
    if (accepted == INVALID_SOCKET) {
      status_list_line(" Connection broken", CAT_ERROR);
      trace_line("lost connection");
      close_circuit(c);
      return;
    }
    if (c->socks_state == 4 || c->socks_state == 14) {
      socks_bind_completion(c, accepted, peer);
      return;
    }
    ftp_data_completion(c, accepted, peer);
    return;
  }
  // 3. Clients on a service listener: those waiting, in a batch (platform/socket.h).
  for (int i = 0; i < ACCEPT_BATCH; ++i)
    if (!accept_client(socket, i == 0)) break;
}

// One client of a service listener; false when none was taken (the would-block that ends a
// batch is no failure) or the socket is no service's listener any more.
bool accept_client(Socket socket, bool first_of_batch) {
  int slot = slot_of_listener(socket);
  if (slot < 0) return false;  // not a listener of this window any more
  RelayCircuit* c = obtain_relay_circuit();
  if (!c) {
    status_list_line(" Out of memory", CAT_ERROR);
    return false;
  }
  SockAddr4 peer;
  Socket client = accept_socket(socket, &peer);
  if (client == INVALID_SOCKET) {
    if (first_of_batch || last_error() != WSAEWOULDBLOCK) {
      status_list_line(" Connection broken", CAT_ERROR);
      trace_line("connection lost");
    }
    release_circuit(c);
    return false;
  }
  // 4. Silent until the kind decides.
  register_service_socket(client, EVENTS_NONE);
  c->client_socket = client;
  c->client_address = peer;
  copy_cut(c->client_address_text.data(), c->client_address_text.size(), format_ipv4(peer.address).c_str());
  c->listener = socket;
  c->connect_state = 1;
  // 5.
  const ServiceSlot& s = service_table[slot];
  trace_linef("connection established %d:%d:%d", s.local_port, socket, slot);
  // 6. Start by kind. Each connection goes by the settings as they are now: an edit of ps.ini
  //    that the file watcher has not reported yet is taken in first.
  profile_sync_changes();
  if (slot == 1) {
    c->pop3_state = 1;
    register_service_socket(client, EVENTS_READ_CLOSE);
    send_text(client, POP3_GREETING);
    trace_line("pop3");
  } else if (s.ftp_flag) {
    c->ftp_mapping_state = 1;
    register_service_socket(client, EVENTS_READ_CLOSE);
    send_text(client, FTP_GREETING);
    trace_line("ftp");
  } else if (s.socks_flag) {
    trace_line("socks");
    c->socks_state = 1;
    register_service_socket(client, EVENTS_READ_CLOSE);
  } else if (!s.pna_flag) {
    trace_line("tcp");
    outbound_connection(c);
  } else {
    trace_line("pna");
    pna_accept(c);
    register_service_socket(client, EVENTS_READ_CLOSE);
  }
  // 7.
  refresh_connections_panel();
  return true;
}

// --- read -----------------------------------------------------------------------------------

// Whether a server's block ends in a SASL prompt: SMTP's "334 " or the "+ " of POP3 and IMAP.
bool is_sasl_prompt(const char* data, int length) {
  int end = length;
  while (end > 0 && (data[end - 1] == '\r' || data[end - 1] == '\n')) --end;
  int start = end;
  while (start > 0 && data[start - 1] != '\n') --start;
  int line = end - start;
  const char* text = data + start;
  bool smtp = line >= 3 && std::memcmp(text, "334", 3) == 0 && (line == 3 || text[3] == ' ');
  bool plus = line >= 1 && text[0] == '+' && (line == 1 || text[1] == ' ');
  return smtp || plus;
}

// A connected circuit whose bytes are not looked at: no greeting or USER line is awaited and
// no FTP control line is rewritten.
bool passes_bytes_on(const RelayCircuit* c) {
  return c->connect_state == 4 && c->pop3_state != 1 && c->ftp_mapping_state != FTP_AWAITING_USER &&
         !ftp_control_relaying(c);
}

// The relay of such a circuit when nothing is traced: each block moves from socket to socket
// inside the system, and a few blocks go per notification (a full one suggests more waits),
// which spares bulk transfers the round through the queue without starving other circuits.
void relay_stream(RelayCircuit* c, Socket socket, Socket other) {
  register_service_socket(socket, EVENTS_CLOSE);
  for (int block = 0; block < RELAY_BLOCKS_PER_NOTIFICATION; ++block) {
    int sent = 0;
    int error = 0;
    bool batch = block + 1 < RELAY_BLOCKS_PER_NOTIFICATION;
    int n = move_stream_bytes(socket, other, RECEIVE_LIMIT, shared_receive, &sent, &error, batch);
    if (n < 0) {
      int read_error = last_error();
      if (block > 0 && read_error == WSAEWOULDBLOCK) break;
      if (read_error == WSAECONNRESET) close_circuit(c);
      else register_service_socket(socket, EVENTS_READ_CLOSE);
      return;
    }
    if (n == 0) return;  // the close notification ends the circuit
    if (!relay_outcome(c, socket, other, shared_receive, n, sent, error)) return;
  }
  if (register_service_socket(socket, EVENTS_READ_CLOSE) != 0) close_circuit(c);
}

void on_read(Socket socket) {
  trace_linef("winsock read message %d ", socket);
  RelayCircuit* c = circuit_by_socket(socket);
  if (!c) return;
  trace_linef("ftp reg %d ", c->ftp_mapping_state);
  bool from_client = socket == c->client_socket;
  Socket other = from_client ? c->upstream_socket.get() : c->client_socket.get();
  // 3. The proxy reads the server's greeting itself. The client has nothing to say meanwhile;
  //    should it speak, it is not read until the greeting is answered.
  if (c->connect_state == 5 || c->connect_state == 8) {
    if (from_client) register_service_socket(socket, EVENTS_CLOSE);
    else outbound_connection(c);
    return;
  }
  // Datagram sockets: each protocol receives its own, whole. A datagram is an association's
  // traffic as much as a relayed block.
  if (c->dns_mark) {
    dns_readable(c, socket);
    return;
  }
  if (c->slp_mark) {
    slp_readable(c, socket);
    return;
  }
  if (socket == c->udp_relay_socket || socket == c->udp_outward_socket) {
    note_relayed(c);
    socks_datagram_readable(c, socket);
    return;
  }
  if (socket == c->pna_server_socket) {
    note_relayed(c);
    pna_stream_datagram(c);
    return;
  }
  // The client waits while the proxy reaches its target, and an FTP client while the reply to
  // its PASV or EPSV is read: the control line holds one side's line at a time.
  if (from_client && (reaching_target(c) || ftp_awaits_reply(c))) {
    register_service_socket(socket, EVENTS_CLOSE);
    return;
  }
  // A passive data circuit's server side is not read before the client's connection exists:
  // its bytes would have nowhere to go. The registration at completion posts them.
  if (c->ftp_mapping_state == 6 && c->connect_state != 4) {
    register_service_socket(socket, EVENTS_CLOSE);
    return;
  }
  // 4. A stream socket. While blocked, the registrations made by the relay stand: the other
  //    socket waits for write on 2019 and must keep doing so.
  if (c->blocked) {
    trace_line("blocking read error");
    return;
  }
  if (passes_bytes_on(c) && !tracing_on()) {
    relay_stream(c, socket, other);
    return;
  }
  register_service_socket(socket, EVENTS_CLOSE);
  // A line is read with room left in front of it for the part collected before.
  bool lines = reads_lines(c, from_client);
  int n = lines ? receive_line(socket, shared_receive, RECEIVE_LIMIT - CONTROL_LINE_LIMIT)
                : recv_socket(socket, shared_receive, RECEIVE_LIMIT);
  if (n < 0) {
    int error = last_error();
    trace_linef("read error errno %d", error);
    if (error == WSAECONNRESET) {
      close_circuit(c);
    } else {
      trace_line("socket reset");
      register_service_socket(socket, EVENTS_READ_CLOSE);
    }
    return;
  }
  shared_receive[n] = 0;
  // 5. A client block that answers a SASL prompt is a credential no keyword marks: its data
  //    stays out of the trace.
  char text[64];
  bool from_server = other == c->client_socket;
  std::snprintf(text, sizeof text, from_server ? "read %d:%d remote" : "read %d:%d local", n, socket);
  bool negotiating_socks = c->socks_state == 1 || c->socks_state == 11;
  bool secret = !from_server && n > 0 &&
                (c->sasl_answer_next ||
                 (c->socks_state == 1 && socks_block_holds_password(reinterpret_cast<unsigned char*>(shared_receive), n)));
  trace_line(text, secret ? "****" : shared_receive, secret ? 4 : n);
  if (n > 0) c->sasl_answer_next = from_server && is_sasl_prompt(shared_receive, n);
  // 6. The close notification ends the circuit.
  if (n == 0) {
    trace_line("read error");
    return;
  }
  // 7. Dispatch.
  if (c->pna_state == 1) {
    trace_line("new cmd pna");
    pna_header(c, shared_receive, n);
  } else if (negotiating_socks) {
    socks_request(c, shared_receive, n);
  } else if (c->pop3_state == 1) {
    pop3_user_line(c, shared_receive, n);
  } else if (c->ftp_mapping_state == 1) {
    ftp_user_line(c, shared_receive, n);
  } else if (lines) {
    ftp_control_line(c, socket, shared_receive, n);
  } else if (c->connect_state == 4) {
    relay_bytes(c, socket, other, shared_receive, n);
  } else if (c->ftp_mapping_state == 5 || c->socks_state == 4 || c->socks_state == 14) {
    hold_early_data(c, socket, shared_receive, n);
  }
  // Anything else is dropped; the socket stays registered for close only.
}

// --- drain ----------------------------------------------------------------------------------

// The pending data has been delivered: reading resumes on the sides whose peers still send, with
// the ends that came meanwhile passed on, or the circuit is done.
void after_drain(RelayCircuit* c) {
  c->draining = 0;
  if (both_ended(c)) {
    if (c->socks_state > 0) {
      set_dont_linger(c->client_socket);
      set_dont_linger(c->upstream_socket);
    }
    close_circuit(c);
    return;
  }
  pass_on_ends(c);
  if (register_live_sides(c) != 0) close_circuit(c);
}

void on_drain(Socket socket) {
  trace_linef("remove block %d", socket);
  RelayCircuit* c = circuit_by_socket(socket);
  if (!c || c->pending_length == 0) return;
  int error = 0;
  int sent = send_until_blocked(socket, c->pending_buffer.data(), c->pending_length, &error);
  if (sent == 0 && error == WSAEWOULDBLOCK) {
    if (block_towards(c, socket) != 0) close_circuit(c);
    return;
  }
  trace_linef("released %d:%d:%d", sent, socket, c->pending_length);
  // What cannot be delivered is not delivered: the circuit ends rather than go on with a gap.
  if (sent < c->pending_length && error != WSAEWOULDBLOCK) {
    close_circuit(c);
    return;
  }
  note_relayed(c);
  if (sent < c->pending_length) {
    std::memmove(c->pending_buffer.data(), c->pending_buffer.data() + sent, c->pending_length - sent);
    c->pending_length -= sent;
    c->pending_buffer.data()[c->pending_length] = 0;
    if (register_blocked_socket(socket) != 0) close_circuit(c);
    return;
  }
  c->blocked = 0;
  c->early_data = 0;
  clear_pending(c);
  after_drain(c);
}

// --- close ----------------------------------------------------------------------------------

void on_close(Socket socket, int error) {
  trace_linef("winsock close msg %d", socket);
  RelayCircuit* c = circuit_by_socket(socket);
  if (!c || !note_end(c, socket, error)) return;
  // The drain or the early-data flush delivers what the ended peer sent, then goes on. A peer
  // reset while the drain waits on it takes nothing more: the circuit closes now.
  bool undeliverable = error != 0 && c->blocked && c->blocked_side == side_of(c, socket);
  if (c->pending_length >= 1 && (c->blocked || c->early_data) && !undeliverable) {
    trace_line("draining");
    c->draining = 1;
    return;
  }
  if (!both_ended(c)) {
    pass_on_ends(c);
    return;
  }
  // A SOCKS circuit's sockets close gracefully, whatever a BIND set.
  if (c->socks_state > 0) {
    if (c->client_socket > 0) set_dont_linger(c->client_socket);
    if (c->upstream_socket > 0) set_dont_linger(c->upstream_socket);
  }
  // Pumping may close this circuit and hand its record to a new one; only the circuit this
  // message was about is closed.
  std::uint64_t generation = circuit_generation(c);
  pump_messages();
  if (circuit_alive(c, generation)) close_circuit(c);
}

// --- connect and lookups --------------------------------------------------------------------

void on_connect(Socket socket, int error) {
  trace_linef("winsock connect message %d", socket);
  RelayCircuit* c = circuit_by_socket(socket);
  if (!c) return;
  if (c->ftp_mapping_state == 5 || c->ftp_mapping_state == 6) return;
  if (error == 0) {
    outbound_connection(c);
    return;
  }
  trace_linef("error connecting %s errno %d", c->target_name.data(), error);
  // A name with several addresses, one of them down: the others are tried before giving up.
  if (connect_to_next_address(c)) return;
  if (c->pna_state == 2) pna_error_reply(c);
  else socks_connect_failed(c);
  close_circuit(c);
}

void on_lookup(LookupHandle handle, LParam lparam) {
  HttpSession* session = nullptr;
  RelayCircuit* c = nullptr;
  if (!record_by_lookup_handle(handle, &session, &c) || !c) return;
  int error = select_error(lparam);
  int length = static_cast<int>(select_event(lparam));
  if (error != 0) {
    close_circuit(c);
    return;
  }
  if (length != 0) {
    outbound_connection(c);
    return;
  }
  int before = c->retry_count++;
  if (before < 5) {
    c->connect_state = 9;
    c->host_lookup_handle = 0;
    outbound_connection(c);
  } else {
    trace_line("error resolving address");
    close_circuit(c);
  }
}

void on_hangup_timer() {
  kill_timer(service_window, HANGUP_TIMER);
  if (count_distinct_clients() == 0) {
    stop_inactivity_countdown();
    hang_up();
  }
}

void on_destroy(Hwnd window) {
  for (ServiceSlot& s : service_table) {
    if (s.listener != 0) close_socket(s.listener);
    s.listener = 0;
  }
  if (service_window == window) service_window = 0;
}

}  // namespace

// --- shared helpers -------------------------------------------------------------------------

char* receive_buffer() { return shared_receive; }

RelayCircuit* obtain_relay_circuit() {
  RelayCircuit* c = obtain_circuit();
  if (!c) return nullptr;
  c->generation = ++generation_counter;
  watch_circuit(c);
  return c;
}

std::uint64_t circuit_generation(const RelayCircuit* c) { return c->generation; }

bool circuit_alive(const RelayCircuit* c, std::uint64_t generation) {
  // The exit steps may run inside the pump and free every record.
  return record_exists(c) && c->in_use && circuit_generation(c) == generation;
}

bool pump_keeping(RelayCircuit* c) {
  std::uint64_t generation = circuit_generation(c);
  pump_messages();
  return circuit_alive(c, generation);
}

int register_service_socket(Socket socket, long events) {
  return register_socket(socket, service_window, MSG_SERVICE_SOCKET, events);
}

int register_blocked_socket(Socket socket) {
  return register_socket(socket, service_window, MSG_SERVICE_BLOCKED, EVENTS_BLOCKED);
}

int block_towards(RelayCircuit* c, Socket destination) {
  c->blocked = 1;
  c->blocked_side = side_of(c, destination);
  return register_blocked_socket(destination);
}

void answer_client(RelayCircuit* c, const char* text) {
  relay_bytes(c, c->client_socket, c->client_socket, text, static_cast<int>(std::strlen(text)));
}

bool send_text(Socket socket, const char* text) {
  int length = static_cast<int>(std::strlen(text));
  return send_socket(socket, text, length) == length;
}

bool append_pending(RelayCircuit* c, const char* data, int length) {
  if (length < 0 || c->pending_length + length > RECEIVE_LIMIT) return false;
  std::memcpy(c->pending_buffer.data() + c->pending_length, data, length);
  c->pending_length += length;
  c->pending_buffer.data()[c->pending_length] = 0;
  return true;
}

void clear_pending(RelayCircuit* c) {
  c->pending_length = 0;
  c->pending_buffer.release();
}

bool relay_outcome(RelayCircuit* c, Socket reading, Socket other, const char* unsent, int length, int sent, int error) {
  note_relayed(c);
  if (sent == length) {
    trace_linef("wrote %d:%d", sent, other);
    return true;
  }
  if (error != WSAEWOULDBLOCK) {
    close_circuit(c);
    return false;
  }
  trace_linef("over run %d:%d", length - sent, reading);
  int rest = length - sent;
  if (rest > RECEIVE_LIMIT) rest = RECEIVE_LIMIT;  // one receive never exceeds it
  std::memcpy(c->pending_buffer.data(), unsent, rest);
  c->pending_length = rest;
  c->pending_buffer.data()[rest] = 0;
  // The reading socket stays registered for close only: reading pauses until the drain.
  if (block_towards(c, other) != 0) close_circuit(c);
  return false;
}

void relay_bytes(RelayCircuit* c, Socket reading, Socket other, const char* data, int length) {
  trace_linef("writing %d:%d", length, other);
  int error = 0;
  int sent = send_until_blocked(other, data, length, &error);
  if (relay_outcome(c, reading, other, data + sent, length, sent, error) &&
      register_service_socket(reading, EVENTS_READ_CLOSE) != 0)
    close_circuit(c);
}

void relay_pending(RelayCircuit* c, Socket reading, Socket other) {
  int length = c->pending_length;
  std::memcpy(shared_receive, c->pending_buffer.data(), length);
  shared_receive[length] = 0;
  clear_pending(c);
  relay_bytes(c, reading, other, shared_receive, length);
}

void hold_early_data(RelayCircuit* c, Socket reading, const char* data, int length) {
  int room = RECEIVE_LIMIT - c->pending_length;
  if (length > room) length = room;
  std::memcpy(c->pending_buffer.data() + c->pending_length, data, length);
  c->pending_length += length;
  c->pending_buffer.data()[c->pending_length] = 0;
  c->early_data = 1;
  trace_line("no circuit established");
  if (c->client_socket > 0) set_linger(c->client_socket, 1);
  register_service_socket(reading, EVENTS_NONE);
}

bool early_data_flush(RelayCircuit* c, int kind) {
  for (;;) {
    c->early_data = 0;
    int error = 0;
    int sent = send_until_blocked(c->upstream_socket, c->pending_buffer.data(), c->pending_length, &error);
    if (sent < c->pending_length && error != WSAEWOULDBLOCK) {
      close_circuit(c);
      return false;
    }
    if (sent < c->pending_length) {
      int rest = c->pending_length - sent;
      trace_linef(kind == 5 ? "socket blocking %d" : kind == 4 ? "over run %d : %d" : "overrun %d:%d", rest,
                  c->upstream_socket.get());
      std::memmove(c->pending_buffer.data(), c->pending_buffer.data() + sent, rest);
      c->pending_length = rest;
      c->pending_buffer.data()[rest] = 0;
      if (block_towards(c, c->upstream_socket) != 0) {
        close_circuit(c);
        return false;
      }
      return true;
    }
    trace_linef(kind == 5 ? "wrote %d (%d)" : "wrote %d:%d", sent, c->upstream_socket.get());
    clear_pending(c);
    int n = recv_socket(c->client_socket, shared_receive, RECEIVE_LIMIT);
    if (n <= 0) {
      trace_linef("errno = %d", last_error());
      if (!c->draining) return true;
      n = recv_socket(c->client_socket, shared_receive, RECEIVE_LIMIT);
      if (n <= 0) {
        trace_linef("errno = %d", last_error());
        if (c->socks_state > 0) {
          set_dont_linger(c->client_socket);
          set_dont_linger(c->upstream_socket);
        }
        close_circuit(c);
        return false;
      }
    }
    trace_line(kind == 0 ? "overrun" : "over run");
    std::memcpy(c->pending_buffer.data(), shared_receive, n);
    c->pending_length = n;
    c->pending_buffer.data()[n] = 0;
  }
}

std::string outward_address() {
  char address[64];
  if (read_int("dialup", "type", 1) == 0 && line_address(address, sizeof address) == 1 && address[0])
    return address;
  std::vector<std::string> mine = machine_addresses();
  if (!mine.empty()) return mine.back();
  std::vector<std::uint32_t> local = resolve_blocking("localhost");
  return local.empty() ? std::string("0.0.0.0") : format_ipv4(local.back());
}

std::string address_seen_by_peer(Socket connected) {
  SockAddr4 local;
  if (connected > 0 && socket_name(connected, &local) == 0 && local.address != 0) return format_ipv4(local.address);
  return outward_address();
}

// --- the relay interface used outside the engine ------------------------------------------

void close_circuit(RelayCircuit* c) {
  if (!c || !c->in_use) return;
  // The DNS circuit lives as long as its service: what would close it drops its query.
  if (c->dns_mark) {
    dns_drop_query(c);
    return;
  }
  trace_line("closing circuit");
  if (c->target_name[0])
    status_list_linef(CAT_GENERAL, " Disconnected from %s", c->target_text[0] ? c->target_text.data() : c->target_name.data());
  // A lookup still running would answer into a record that may carry another circuit by then.
  if (c->host_lookup_handle != 0) {
    cancel_async_request(c->host_lookup_handle);
    c->host_lookup_handle = 0;
  }
  if (c->pna_client_socket > 0) {
    close_socket(c->pna_client_socket);
    trace_linef("closed pna udp:%d", c->pna_client_socket);
    c->pna_client_socket = 0;
  }
  if (c->pna_server_socket > 0) {
    close_socket(c->pna_server_socket);
    trace_linef("closed pna_udp %d", c->pna_server_socket.get());
    c->pna_server_socket = 0;
  }
  if (c->auxiliary_listener > 0) {
    close_socket(c->auxiliary_listener);
    trace_linef("closed ftp:%d ", c->auxiliary_listener.get());
    c->auxiliary_listener = 0;
  }
  // The DNS and SLP circuits' client socket is their service's own socket.
  if (c->client_socket > 0 && !is_datagram_circuit(c)) {
    close_socket(c->client_socket);
    trace_linef("closed:%d <-", c->client_socket.get());
  }
  c->client_socket = 0;
  if (c->upstream_socket > 0) {
    close_socket(c->upstream_socket);
    trace_linef("closed:%d ->", c->upstream_socket.get());
    c->upstream_socket = 0;
  }
  if (c->udp_relay_socket > 0) {
    close_socket(c->udp_relay_socket);
    trace_linef("closed udp:%d <-", c->udp_relay_socket.get());
    c->udp_relay_socket = 0;
  }
  if (c->udp_outward_socket > 0) {
    close_socket(c->udp_outward_socket);
    trace_linef("closed udp:%d ->", c->udp_outward_socket.get());
    c->udp_outward_socket = 0;
  }
  bool data_circuit = c->ftp_mapping_state == 5 || c->ftp_mapping_state == 6;
  bool no_hangup = data_circuit || c->socks_state > 0 || c->dns_mark;
  c->blocked = c->draining = c->early_data = 0;
  c->pending_length = 0;
  c->waiting_for_line = 0;
  release_circuit(c);
  refresh_connections_panel();
  if (!no_hangup && read_int("smtp", "dis", 0) != 0 && service_window)
    set_timer(service_window, HANGUP_TIMER, HANGUP_DELAY_MS);
}

void resume_circuit(RelayCircuit* c) {
  if (!c || !c->in_use) return;
  circuit_wait_began(c);
  if (c->resume_operation == 0) {
    outbound_connection(c);
    return;
  }
  if (c->resume_operation == RESUME_SOCKS5_BIND) socks5_bind(c);
  else if (c->resume_operation == RESUME_SOCKS5_UDP) socks5_udp_association(c);
}

// --- the window procedure -------------------------------------------------------------------

static LResult dispatch_service_message(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  switch (message) {
    case MSG_SERVICE_SOCKET: {
      note_activity();
      Socket socket = static_cast<Socket>(wparam);
      switch (select_event(lparam)) {
        case FD_READ: on_read(socket); return 0;
        case FD_WRITE: on_drain(socket); return 0;
        case FD_ACCEPT: on_accept(socket); return 0;
        case FD_CONNECT: on_connect(socket, select_error(lparam)); return 0;
        case FD_CLOSE: on_close(socket, select_error(lparam)); return 0;
        default: break;
      }
      [[fallthrough]];
    }
    case MSG_SERVICE_BLOCKED: {
      Socket socket = static_cast<Socket>(wparam);
      long event = select_event(lparam);
      if (event == FD_WRITE) on_drain(socket);
      else if (event == FD_CLOSE) on_close(socket, select_error(lparam));
      return 0;
    }
    case MSG_SERVICE_LOOKUP:
      on_lookup(static_cast<LookupHandle>(wparam), lparam);
      return 0;
    case MSG_SOCKS_UDP_LOOKUP: {
      HttpSession* session = nullptr;
      RelayCircuit* c = nullptr;
      if (record_by_lookup_handle(static_cast<LookupHandle>(wparam), &session, &c) && c)
        socks_datagram_lookup_answer(c, select_error(lparam));
      return 0;
    }
    case WM_TIMER:
      if (wparam == HANGUP_TIMER) on_hangup_timer();
      return 0;
    case WM_DESTROY:
      on_destroy(window);
      return 0;
    default:
      return default_window_proc(window, message, wparam, lparam);
  }
}

LResult service_window_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  // Nothing thrown below (an allocation failing) may leave the window procedure.
  try {
    return dispatch_service_message(window, message, wparam, lparam);
  } catch (...) {
    trace_line("service window: handler failed");
    return 0;
  }
}

}  // namespace qp

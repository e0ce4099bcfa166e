// FTP mappings: the login names the server ("USER name@host[:port]"), the proxy logs in there
// for the client, and PORT and PASV are rewritten so that each data connection is a circuit of
// its own between the proxy's auxiliary listener and the other side. Plain mappings need
// nothing here: they relay from the accept on.
#include "services/port_mappings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "content/ftp_reply.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "services/mail_news.h"
#include "services/outbound.h"
#include "services/relay.h"
#include "services/relay_engine.h"

namespace qp {

namespace {

bool ends_line(const RelayCircuit* c) {
  if (c->pending_length <= 0) return false;
  char last = c->pending_buffer[c->pending_length - 1];
  return last == '\r' || last == '\n';
}

// A number 0 to 255 written in decimal digits only.
bool byte_text(const char* text, int* out) {
  if (!*text || std::strlen(text) > 3) return false;
  for (const char* p = text; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  int v = std::atoi(text);
  if (v > 255) return false;
  *out = v;
  return true;
}

// The data circuit's auxiliary listener on any local address; its port, or 0 on failure.
int open_auxiliary_listener(RelayCircuit* d) {
  Socket aux = open_stream_socket();
  if (aux == INVALID_SOCKET) return 0;
  d->auxiliary_listener = aux;
  SockAddr4 bound;
  if (bind_socket(aux, make_addr(0, 0)) != 0 || listen_socket(aux, 5) != 0 ||
      register_service_socket(aux, EVENTS_READ_ACCEPT_CLOSE) != 0 || socket_name(aux, &bound) != 0)
    return 0;
  return net_to_host16(bound.port);
}

RelayCircuit* new_data_circuit(RelayCircuit* control) {
  RelayCircuit* d = obtain_relay_circuit();
  if (!d) return nullptr;
  std::memcpy(d->target_text.data(), control->target_text.data(), d->target_text.size());
  d->listener = control->listener;
  return d;
}

void fail_both(RelayCircuit* d, RelayCircuit* control) {
  close_circuit(d);
  close_circuit(control);
}

void commas_for_dots(std::string& text) {
  for (char& ch : text)
    if (ch == '.') ch = ',';
}

}  // namespace

int ftp_reply_code(const RelayCircuit* c, const char** text) {
  // 1.
  if (c->pending_length <= 2 || !ends_line(c)) return -1;
  const char* buffer = c->pending_buffer.data();
  // 2. The last line starts after the previous line end before the third-last byte.
  int start = c->pending_length - 3;
  while (start > 0 && buffer[start - 1] != '\r' && buffer[start - 1] != '\n') --start;
  const char* end = buffer + c->pending_length;
  const char* p = buffer + start;
  while (p < end && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (p >= end) return -2;
  // 3. A continuation line: the reply is not complete.
  if (end - p > 3 && p[3] == '-') return -1;
  if (end - p < 3 || !std::isdigit(static_cast<unsigned char>(p[1])) || !std::isdigit(static_cast<unsigned char>(p[2])))
    return -2;
  // 4.
  int code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  if (text) {
    const char* t = p + 3;
    while (t < end && *t == ' ') ++t;
    *text = t;
  }
  return code;
}

void ftp_user_line(RelayCircuit* c, const char* data, int length) {
  char line[RECEIVE_LIMIT + 1];
  if (length > RECEIVE_LIMIT) length = RECEIVE_LIMIT;
  std::memcpy(line, data, length);
  line[length] = 0;
  c->ftp_user[0] = 0;
  c->target_text[0] = 0;
  c->target_port = -1;
  char* tokens[4];
  int count = split_line_tokens(line, " \t\r\n@:", tokens, 4);
  bool is_user = false;
  if (count >= 1) {
    for (char* p = tokens[0]; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    is_user = std::strcmp(tokens[0], "USER") == 0;
  }
  if (!is_user || count < 3) {
    send_error_reply(c, "Unknown command");
    close_circuit(c);
    return;
  }
  copy_bounded(c->ftp_user.data(), c->ftp_user.size(), tokens[1]);
  copy_bounded(c->target_text.data(), c->target_text.size(), tokens[2]);
  if (count >= 4) c->target_port = std::atoi(tokens[3]);
  c->pending_length = 0;
  c->ftp_mapping_state = 2;
  outbound_connection(c);
}

void ftp_greeting(RelayCircuit* c) {
  Socket server = c->upstream_socket;
  if (!read_upstream_into_pending(c, "read cmd")) return;
  int code = ftp_reply_code(c, nullptr);
  if (code == -1) {
    trace_line("insufficient data");
    register_service_socket(server, EVENTS_READ_CLOSE);
    return;
  }
  if (code != 220) {
    close_circuit(c);
    return;
  }
  char line[600];
  std::snprintf(line, sizeof line, "USER %s\r\n", c->ftp_user.data());
  if (!send_text(server, line)) {
    close_circuit(c);
    return;
  }
  trace_line("sending data", line, static_cast<long>(std::strlen(line)));
  c->connect_state = 4;
  c->pending_length = 0;
  c->pending_buffer[0] = 0;
  c->ftp_mapping_state = 3;
  if (register_service_socket(server, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0)
    close_circuit(c);
}

bool ftp_control_line(RelayCircuit* c, Socket socket, const char* data, int length) {
  bool from_server = socket == c->upstream_socket;
  // 4. The server's lines outside a PASV exchange go as they come.
  if (from_server && c->ftp_mapping_state == 3) return false;
  // 1. Collect up to a line end. A line longer than the buffer without one ends the circuit.
  if (!append_pending(c, data, length)) {
    trace_line("control line too long");
    close_circuit(c);
    return true;
  }
  if (!ends_line(c)) {
    register_service_socket(socket, EVENTS_READ_CLOSE);
    return true;
  }
  if (from_server) {
    // 2. The reply to PASV.
    const char* text = nullptr;
    int code = ftp_reply_code(c, &text);
    if (code == -1) {
      register_service_socket(socket, EVENTS_READ_CLOSE);
      return true;
    }
    if (code >= 200 && code <= 299) {
      const char* end = c->pending_buffer.data() + c->pending_length;
      std::uint32_t server = 0;
      std::uint16_t port = 0;
      if (!read_pasv_numbers(std::string_view(text, static_cast<std::size_t>(end - text)), &server, &port)) {
        close_circuit(c);
        return true;
      }
      std::uint64_t generation = circuit_generation(c);
      if (!pasv_rewrite(c, format_ipv4(server).c_str(), port) || !circuit_alive(c, generation)) return true;
      c->ftp_mapping_state = 3;
      c->pending_length = 0;
      c->pending_buffer[0] = 0;
      trace_line("wait for ftp_pasive");
      register_service_socket(socket, EVENTS_READ_CLOSE);
      return true;
    }
    c->ftp_mapping_state = 3;
    relay_pending(c, socket, c->client_socket);
    return true;
  }
  // 3. From the client.
  const char* line = c->pending_buffer.data();
  if (std::strncmp(line, "PASV", 4) == 0 || std::strncmp(line, "pasv", 4) == 0) {
    c->ftp_mapping_state = 4;
    relay_pending(c, socket, c->upstream_socket);
    return true;
  }
  if (std::strncmp(line, "PORT ", 5) == 0 || std::strncmp(line, "port ", 5) == 0) {
    std::string text(line, c->pending_length);
    for (char& ch : text)
      if (ch == ',') ch = ' ';
    char part[7][16];
    bool ok = std::sscanf(text.c_str(), "%15s %15s %15s %15s %15s %15s %15s", part[0], part[1], part[2], part[3],
                          part[4], part[5], part[6]) == 7;
    int b[6] = {};
    for (int i = 0; ok && i < 6; ++i) ok = byte_text(part[i + 1], &b[i]);
    if (!ok) {
      trace_line("bad PORT command");
      close_circuit(c);
      return true;
    }
    char address[32];
    std::snprintf(address, sizeof address, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    std::uint64_t generation = circuit_generation(c);
    if (!port_rewrite(c, address, b[4] * 256 + b[5]) || !circuit_alive(c, generation)) return true;
    c->pending_length = 0;
    c->pending_buffer[0] = 0;
    trace_line("wait for ftp");
    register_service_socket(socket, EVENTS_READ_CLOSE);
    return true;
  }
  relay_pending(c, socket, c->upstream_socket);
  return true;
}

bool port_rewrite(RelayCircuit* control, const char* client_address, int client_port) {
  // 1.
  RelayCircuit* d = new_data_circuit(control);
  if (!d) {
    close_circuit(control);
    return false;
  }
  std::uint32_t address = parse_ipv4(client_address);
  // 2.
  int port = address == INADDR_NONE_NET || client_port < 1 ? 0 : open_auxiliary_listener(d);
  if (port == 0) {
    fail_both(d, control);
    return false;
  }
  // 3.
  std::string outward = outward_address();
  commas_for_dots(outward);
  char line[96];
  std::snprintf(line, sizeof line, "PORT %s,%d,%d\r\n", outward.c_str(), port / 256, port % 256);
  // 4.
  Socket sock = open_stream_socket();
  if (sock == INVALID_SOCKET) {
    fail_both(d, control);
    return false;
  }
  d->client_socket = sock;
  if (register_service_socket(sock, FD_READ | FD_CONNECT | FD_CLOSE) != 0) {
    fail_both(d, control);
    return false;
  }
  d->ftp_mapping_state = 5;
  if (connect_socket(sock, make_addr(address, static_cast<std::uint16_t>(client_port))) != 0 &&
      last_error() != WSAEWOULDBLOCK) {
    status_list_line(" Error - cannot connect", CAT_ERROR);
    fail_both(d, control);
    return false;
  }
  // 5.
  if (!send_text(control->upstream_socket, line)) {
    fail_both(d, control);
    return false;
  }
  trace_line("sent <PORT>", line, static_cast<long>(std::strlen(line)));
  return true;
}

bool pasv_rewrite(RelayCircuit* control, const char* server_address, int server_port) {
  RelayCircuit* d = new_data_circuit(control);
  if (!d) {
    close_circuit(control);
    return false;
  }
  std::uint32_t address = parse_ipv4(server_address);
  int port = address == INADDR_NONE_NET || server_port < 1 ? 0 : open_auxiliary_listener(d);
  if (port == 0) {
    fail_both(d, control);
    return false;
  }
  std::string mine = runtime.machine_address.data();
  commas_for_dots(mine);
  char line[96];
  std::snprintf(line, sizeof line, "227 passive mode (%s,%d,%d)\r\n", mine.c_str(), port / 256, port % 256);
  Socket sock = open_stream_socket();
  if (sock == INVALID_SOCKET) {
    fail_both(d, control);
    return false;
  }
  d->upstream_socket = sock;
  if (register_service_socket(sock, FD_READ | FD_CONNECT | FD_CLOSE) != 0) {
    fail_both(d, control);
    return false;
  }
  d->ftp_mapping_state = 6;
  if (connect_socket(sock, make_addr(address, static_cast<std::uint16_t>(server_port))) != 0 &&
      last_error() != WSAEWOULDBLOCK) {
    status_list_line(" Error - cannot connect", CAT_ERROR);
    fail_both(d, control);
    return false;
  }
  if (!send_text(control->client_socket, line)) {
    fail_both(d, control);
    return false;
  }
  trace_line("sent pasive reply", line, static_cast<long>(std::strlen(line)));
  return true;
}

void ftp_data_completion(RelayCircuit* d, Socket accepted) {
  if (d->ftp_mapping_state == 5) {
    d->upstream_socket = accepted;
    trace_line("inbound ftp");
  } else {
    d->client_socket = accepted;
  }
  d->connect_state = 4;
  close_socket(d->auxiliary_listener);
  trace_linef("closed ftp:%d ", d->auxiliary_listener.get());
  d->auxiliary_listener = 0;
  if (d->ftp_mapping_state == 5 && d->early_data) {
    std::uint64_t generation = circuit_generation(d);
    if (!early_data_flush(d, 0) || !circuit_alive(d, generation)) return;
    if (d->blocked) return;  // the drain registers both sides when it is done
  }
  if (register_service_socket(d->upstream_socket, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(d->client_socket, EVENTS_READ_CLOSE) != 0)
    close_circuit(d);
}

}  // namespace qp

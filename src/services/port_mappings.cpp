// FTP mappings: the login names the server ("USER name@host[:port]"), the proxy logs in there
// for the client, and relays the control connection a line at a time, rewriting PORT, EPRT,
// PASV and EPSV so that each data connection is a circuit of its own between the proxy's
// auxiliary listener and the other side. A data port is given only to the peer the control
// connection expects: the client's own address for PORT and EPRT, and the accepted data
// connection must come from the client (passive) or the server (active).
// Plain mappings need nothing here: they relay from the accept on.
#include "services/port_mappings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "content/ftp_reply.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "services/circuit_timeouts.h"
#include "services/line_reader.h"
#include "services/mail_news.h"
#include "services/outbound.h"
#include "services/relay.h"
#include "services/relay_engine.h"

namespace qp {

namespace {

constexpr const char ILLEGAL_PORT[] = "500 Illegal PORT command\r\n";
constexpr const char NOT_IMPLEMENTED[] = "502 Command not implemented\r\n";
constexpr const char GOODBYE[] = "221 Goodbye\r\n";
constexpr const char IPV4_ONLY[] = "522 Network protocol not supported, use (1)\r\n";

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

// A port 1 to 65535 written in decimal digits only, from `begin` to `end`.
bool port_text(const char* begin, const char* end, int* out) {
  if (end - begin < 1 || end - begin > 5) return false;
  int v = 0;
  for (const char* p = begin; p < end; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    v = v * 10 + (*p - '0');
  }
  if (v < 1 || v > 65535) return false;
  *out = v;
  return true;
}

// Commands are recognised written all in upper or all in lower case; other mixtures are
// relayed as they are.
bool is_command(const char* line, const char* upper) {
  std::size_t n = std::strlen(upper);
  char lower[8];
  for (std::size_t i = 0; i < n && i < sizeof lower - 1; ++i) lower[i] = static_cast<char>(std::tolower(upper[i]));
  lower[n] = 0;
  return std::strncmp(line, upper, n) == 0 || std::strncmp(line, lower, n) == 0;
}

bool rewritten_command(const char* line) {
  return is_command(line, "PASV") || is_command(line, "EPSV") || is_command(line, "PORT ") || is_command(line, "EPRT ");
}

bool is_digit(char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; }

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

// A data circuit knows the control circuit's client and server: only they may connect to it.
RelayCircuit* new_data_circuit(RelayCircuit* control) {
  RelayCircuit* d = obtain_relay_circuit();
  if (!d) return nullptr;
  d->target_text = control->target_text;
  d->listener = control->listener;
  d->client_address = control->client_address;
  d->client_address_text = control->client_address_text;
  d->upstream_address_text = control->upstream_address_text;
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

// Sends a line of the proxy's own on the control circuit as relayed data from `from`, so that a
// full socket holds it like any other. False when the control circuit ended, and the data
// circuit with it.
bool send_control_line(RelayCircuit* control, RelayCircuit* d, Socket from, Socket to, const char* line) {
  std::uint64_t generation = circuit_generation(control);
  relay_bytes(control, from, to, line, static_cast<int>(std::strlen(line)));
  if (circuit_alive(control, generation)) return true;
  close_circuit(d);
  return false;
}

// Relays the collected line as one received chunk.
void relay_line(RelayCircuit* c, Socket from, Socket to) {
  char* buffer = receive_buffer();
  int length = c->control_length;
  std::memcpy(buffer, c->control_line.data(), static_cast<std::size_t>(length));
  buffer[length] = 0;
  clear_line(c);
  relay_bytes(c, from, to, buffer, length);
}

// The reply to a PASV or EPSV is dealt with: the control connection relays again, and the
// client is read again unless the drain of a full socket will register it.
void reply_done(RelayCircuit* c, std::uint64_t generation) {
  if (!circuit_alive(c, generation)) return;
  c->ftp_mapping_state = FTP_RELAYING;
  c->reply_code = 0;
  if (!c->blocked && register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0) close_circuit(c);
}

// PORT or EPRT: the client's data port, which must be on the client's own address; any other
// address would have the proxy connect wherever a client likes.
void active_data(RelayCircuit* c, std::uint32_t address, int port, bool extended) {
  clear_line(c);
  if (address != c->client_address.address) {
    trace_line("PORT to another host refused");
    answer_client(c, ILLEGAL_PORT);
    return;
  }
  std::uint64_t generation = circuit_generation(c);
  if (!port_rewrite(c, format_ipv4(address).c_str(), port, extended) || !circuit_alive(c, generation)) return;
  trace_line("wait for ftp");
}

// "PORT h1,h2,h3,h4,p1,p2".
void port_line(RelayCircuit* c) {
  std::string text(c->control_line.data(), static_cast<std::size_t>(c->control_length));
  for (char& ch : text)
    if (ch == ',') ch = ' ';
  char part[7][16];
  bool ok = std::sscanf(text.c_str(), "%15s %15s %15s %15s %15s %15s %15s", part[0], part[1], part[2], part[3], part[4],
                        part[5], part[6]) == 7;
  int b[6] = {};
  for (int i = 0; ok && i < 6; ++i) ok = byte_text(part[i + 1], &b[i]);
  if (!ok || b[4] * 256 + b[5] < 1) {
    trace_line("bad PORT command");
    close_circuit(c);
    return;
  }
  char address[32];
  std::snprintf(address, sizeof address, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  active_data(c, parse_ipv4(address), b[4] * 256 + b[5], false);
}

// "EPRT |1|address|port|", any printable delimiter in place of "|".
void eprt_line(RelayCircuit* c) {
  const char* line = c->control_line.data();
  const char* p = line + 5;
  char d = *p;
  const char* field[4] = {p + 1, nullptr, nullptr, nullptr};
  bool ok = d > ' ' && d <= '~';
  for (int i = 1; ok && i < 4; ++i) {
    field[i] = std::strchr(field[i - 1], d);
    ok = field[i] != nullptr;
    if (ok) ++field[i];
  }
  if (ok && !(field[1] - field[0] == 2 && field[0][0] == '1')) {
    clear_line(c);
    answer_client(c, IPV4_ONLY);
    return;
  }
  int port = 0;
  std::string address = ok ? std::string(field[1], field[2] - 1) : std::string();
  std::uint32_t value = ok ? parse_ipv4(address.c_str()) : INADDR_NONE_NET;
  if (value == INADDR_NONE_NET || !port_text(field[2], field[3] - 1, &port)) {
    trace_line("bad EPRT command");
    close_circuit(c);
    return;
  }
  active_data(c, value, port, true);
}

// "EPSV" or "EPSV 1" is rewritten; "EPSV ALL" goes on as it is; another network protocol is
// refused, since the proxy's data connections are IPv4.
void epsv_line(RelayCircuit* c) {
  const char* p = c->control_line.data() + 4;
  while (*p == ' ') ++p;
  std::string argument(p, std::strcspn(p, " \r\n"));
  if (argument.empty() || argument == "1") {
    c->ftp_mapping_state = FTP_AWAITING_EPSV;
    circuit_wait_began(c);
    relay_line(c, c->client_socket, c->upstream_socket);
  } else if (strcasecmp(argument.c_str(), "ALL") == 0) {
    relay_line(c, c->client_socket, c->upstream_socket);
  } else {
    clear_line(c);
    answer_client(c, IPV4_ONLY);
  }
}

// A whole line from the client.
void client_line(RelayCircuit* c) {
  const char* line = c->control_line.data();
  if (is_command(line, "PASV")) {
    c->ftp_mapping_state = FTP_AWAITING_PASV;
    circuit_wait_began(c);  // for the server's reply
    relay_line(c, c->client_socket, c->upstream_socket);
  } else if (is_command(line, "EPSV")) {
    epsv_line(c);
  } else if (is_command(line, "PORT ")) {
    port_line(c);
  } else if (is_command(line, "EPRT ")) {
    eprt_line(c);
  } else {
    relay_line(c, c->client_socket, c->upstream_socket);
  }
}

// A line too long for the control line goes on as it comes, what was collected of it first:
// the commands that are rewritten are short, and one that long is refused.
void pass_long_line(RelayCircuit* c, const char* data, int length) {
  char* buffer = receive_buffer();  // the caller read `data` there, with room left for the line so far
  int kept = c->control_length;
  std::memmove(buffer + kept, data, static_cast<std::size_t>(length));
  std::memcpy(buffer, c->control_line.data(), static_cast<std::size_t>(kept));
  int total = kept + length;
  buffer[total] = 0;
  clear_line(c);
  if (rewritten_command(buffer)) {
    trace_line("control line too long");
    close_circuit(c);
    return;
  }
  c->line_passing = buffer[total - 1] != '\n';
  relay_bytes(c, c->client_socket, c->upstream_socket, buffer, total);
}

void client_piece(RelayCircuit* c, const char* data, int length) {
  if (c->line_passing) {
    c->line_passing = data[length - 1] != '\n';
    relay_bytes(c, c->client_socket, c->upstream_socket, data, length);
    return;
  }
  Line got = collect_line(c, data, length);
  if (got == Line::partial) {
    if (register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0) close_circuit(c);
  } else if (got == Line::too_long) {
    pass_long_line(c, data, length);
  } else {
    client_line(c);
  }
}

// 2xx to PASV: six numbers from the first digit on (read as the FTP gateway reads them).
bool pasv_target(const char* text, const char* end, char* address, std::size_t size, int* port) {
  std::uint32_t server = 0;
  std::uint16_t server_port = 0;
  if (!read_pasv_numbers(std::string_view(text, static_cast<std::size_t>(end - text)), &server, &server_port))
    return false;
  std::snprintf(address, size, "%s", format_ipv4(server).c_str());
  *port = server_port;
  return true;
}

// 2xx to EPSV: "(|||port|)", any printable delimiter in place of "|", on the server's own address.
bool epsv_target(const RelayCircuit* c, const char* text, char* address, std::size_t size, int* port) {
  const char* p = std::strchr(text, '(');
  if (!p) return false;
  char d = p[1];
  if (d <= ' ' || d > '~' || p[2] != d || p[3] != d) return false;
  const char* digits = p + 4;
  const char* close = std::strchr(digits, d);
  if (!close || !port_text(digits, close, port)) return false;
  copy_bounded(address, size, c->upstream_address_text.data());
  return parse_ipv4(address) != INADDR_NONE_NET;
}

// A line of the server's reply to PASV or EPSV.
void reply_piece(RelayCircuit* c, const char* data, int length) {
  Socket server = c->upstream_socket;
  Line got = collect_line(c, data, length);
  if (got == Line::partial) {
    if (register_service_socket(server, EVENTS_READ_CLOSE) != 0) close_circuit(c);
    return;
  }
  if (got == Line::too_long) {
    trace_line("control line too long");
    close_circuit(c);
    return;
  }
  const char* text = nullptr;
  int code = ftp_reply_line(c, c->control_line.data(), c->control_length, &text);
  int reply = code >= 0 ? code : code == -1 ? c->reply_code : 0;
  std::uint64_t generation = circuit_generation(c);
  if (reply < 200 || reply > 299) {
    // No passive mode: the reply, and the rest of it, go to the client as they are.
    c->ftp_mapping_state = FTP_RELAYING;
    c->reply_code = 0;
    relay_line(c, server, c->client_socket);
    reply_done(c, generation);
    return;
  }
  if (code == -1) {
    relay_line(c, server, c->client_socket);  // an earlier line of the success reply
    return;
  }
  bool extended = c->ftp_mapping_state == FTP_AWAITING_EPSV;
  char address[32];
  int port = 0;
  const char* end = c->control_line.data() + c->control_length;
  bool ok = extended ? epsv_target(c, text, address, sizeof address, &port)
                     : pasv_target(text, end, address, sizeof address, &port);
  clear_line(c);
  if (!ok) {
    close_circuit(c);
    return;
  }
  if (!pasv_rewrite(c, address, port, extended) || !circuit_alive(c, generation)) return;
  trace_line("wait for ftp_pasive");
  reply_done(c, generation);
}

}  // namespace

bool ftp_control_relaying(const RelayCircuit* c) {
  return c->ftp_mapping_state == FTP_RELAYING || ftp_awaits_reply(c);
}

bool ftp_awaits_reply(const RelayCircuit* c) {
  return c->ftp_mapping_state == FTP_AWAITING_PASV || c->ftp_mapping_state == FTP_AWAITING_EPSV;
}

int ftp_reply_line(RelayCircuit* c, const char* line, int length, const char** text) {
  const char* end = line + length;
  const char* p = line;
  bool first = c->reply_code == 0;
  if (first)
    while (p < end && *p == ' ') ++p;
  bool coded = end - p >= 3 && is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]);
  int code = coded ? (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0') : -1;
  char after = end - p > 3 ? p[3] : '\n';
  if (first) {
    if (!coded) return -2;
    if (after == '-') {
      c->reply_code = code;
      return -1;
    }
  } else if (code != c->reply_code || (after != ' ' && after != '\r' && after != '\n')) {
    return -1;  // a line inside a multi-line reply, whatever it starts with
  }
  c->reply_code = 0;
  if (text) {
    const char* t = p + 3;
    while (t < end && *t == ' ') ++t;
    *text = t;
  }
  return code;
}

void ftp_user_line(RelayCircuit* c, const char* data, int length) {
  char line[CONTROL_LINE_BUFFER];
  if (!take_client_line(c, data, length, line)) return;
  c->ftp_user.clear();
  c->target_text.clear();
  c->target_port = -1;
  char* tokens[4];
  int count = split_line_tokens(line, " \t\r\n@:", tokens, 4);
  if (count >= 1)
    for (char* p = tokens[0]; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  const char* verb = count >= 1 ? tokens[0] : "";
  if (std::strcmp(verb, "QUIT") == 0) {
    send_text(c->client_socket, GOODBYE);
    close_circuit(c);
    return;
  }
  if (std::strcmp(verb, "USER") != 0) {
    // FEAT, AUTH TLS, OPTS and the like: the client goes on to USER once told.
    trace_line("command before the login");
    answer_client(c, NOT_IMPLEMENTED);
    return;
  }
  if (count < 3) {
    send_error_reply(c, "Unknown command");
    close_circuit(c);
    return;
  }
  copy_bounded(c->ftp_user.data(), c->ftp_user.size(), tokens[1]);
  copy_bounded(c->target_text.data(), c->target_text.size(), tokens[2]);
  // A port that is no port (cut to 16 bits it would lead elsewhere than the client wrote)
  // leaves none named: the mapping's own is used.
  if (count >= 4) port_text(tokens[3], tokens[3] + std::strlen(tokens[3]), &c->target_port);
  clear_pending(c);
  c->ftp_mapping_state = FTP_LOGGING_IN;
  outbound_connection(c);
}

void ftp_greeting(RelayCircuit* c) {
  Socket server = c->upstream_socket;
  if (!read_upstream_line(c, "read cmd")) return;
  int code = ftp_reply_line(c, c->control_line.data(), c->control_length, nullptr);
  clear_line(c);
  if (code == -1) {
    trace_line("insufficient data");
    if (register_service_socket(server, EVENTS_READ_CLOSE) != 0) close_circuit(c);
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
  clear_pending(c);
  c->ftp_mapping_state = FTP_RELAYING;
  if (register_service_socket(server, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0)
    close_circuit(c);
}

void ftp_control_line(RelayCircuit* c, Socket socket, const char* data, int length) {
  if (socket == c->upstream_socket) reply_piece(c, data, length);
  else client_piece(c, data, length);
}

bool port_rewrite(RelayCircuit* control, const char* client_address, int client_port, bool extended) {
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
  std::string outward = address_seen_by_peer(control->upstream_socket);
  char line[96];
  if (extended) {
    std::snprintf(line, sizeof line, "EPRT |1|%s|%d|\r\n", outward.c_str(), port);
  } else {
    commas_for_dots(outward);
    std::snprintf(line, sizeof line, "PORT %s,%d,%d\r\n", outward.c_str(), port / 256, port % 256);
  }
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
  d->ftp_mapping_state = FTP_DATA_ACTIVE;
  if (connect_socket(sock, make_addr(address, static_cast<std::uint16_t>(client_port))) != 0 &&
      last_error() != WSAEWOULDBLOCK) {
    status_list_line(" Error - cannot connect", CAT_ERROR);
    fail_both(d, control);
    return false;
  }
  // 5.
  if (!send_control_line(control, d, control->client_socket, control->upstream_socket, line)) return false;
  trace_line("sent <PORT>", line, static_cast<long>(std::strlen(line)));
  return true;
}

bool pasv_rewrite(RelayCircuit* control, const char* server_address, int server_port, bool extended) {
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
  char line[96];
  if (extended) {
    std::snprintf(line, sizeof line, "229 Entering Extended Passive Mode (|||%d|)\r\n", port);
  } else {
    std::string mine = runtime.machine_address.data();
    commas_for_dots(mine);
    std::snprintf(line, sizeof line, "227 passive mode (%s,%d,%d)\r\n", mine.c_str(), port / 256, port % 256);
  }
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
  d->ftp_mapping_state = FTP_DATA_PASSIVE;
  if (connect_socket(sock, make_addr(address, static_cast<std::uint16_t>(server_port))) != 0 &&
      last_error() != WSAEWOULDBLOCK) {
    status_list_line(" Error - cannot connect", CAT_ERROR);
    fail_both(d, control);
    return false;
  }
  if (!send_control_line(control, d, control->upstream_socket, control->client_socket, line)) return false;
  trace_line("sent pasive reply", line, static_cast<long>(std::strlen(line)));
  return true;
}

void ftp_data_completion(RelayCircuit* d, Socket accepted, const SockAddr4& peer) {
  // The server connects in active mode, the client in passive mode; anyone else is turned away
  // and the listener waits on for the right one.
  bool active = d->ftp_mapping_state == FTP_DATA_ACTIVE;
  std::uint32_t expected = active ? parse_ipv4(d->upstream_address_text.data()) : d->client_address.address;
  if (peer.address != expected) {
    trace_linef("ftp data connection from %s refused", format_ipv4(peer.address).c_str());
    close_socket(accepted);
    return;
  }
  if (active) {
    d->upstream_socket = accepted;
    trace_line("inbound ftp");
  } else {
    d->client_socket = accepted;
  }
  d->connect_state = 4;
  close_socket(d->auxiliary_listener);
  trace_linef("closed ftp:%d ", d->auxiliary_listener.get());
  d->auxiliary_listener = 0;
  if (active && d->early_data) {
    std::uint64_t generation = circuit_generation(d);
    if (!early_data_flush(d, 0) || !circuit_alive(d, generation)) return;
    if (d->blocked) return;  // the drain registers both sides when it is done
  }
  if (register_service_socket(d->upstream_socket, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(d->client_socket, EVENTS_READ_CLOSE) != 0)
    close_circuit(d);
}

}  // namespace qp

// A line at a time: a look at what waits finds the first line end, and only that much is taken.
#include "services/line_reader.h"

#include <cstring>

#include "core/event_log.h"
#include "core/pools.h"
#include "services/relay.h"
#include "services/relay_engine.h"

namespace qp {

int receive_line(Socket socket, char* buffer, int limit) {
  int n = recv_socket(socket, buffer, limit, RECEIVE_PEEK);
  if (n <= 0) return n;
  const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
  return recv_socket(socket, buffer, end ? static_cast<int>(end - buffer) + 1 : n);
}

Line collect_line(RelayCircuit* c, const char* data, int length) {
  if (length < 0 || c->control_length + length > CONTROL_LINE_LIMIT) return Line::too_long;
  std::memcpy(c->control_line.data() + c->control_length, data, static_cast<std::size_t>(length));
  c->control_length += length;
  c->control_line.data()[c->control_length] = 0;
  bool whole = c->control_length > 0 && c->control_line[static_cast<std::size_t>(c->control_length) - 1] == '\n';
  return whole ? Line::complete : Line::partial;
}

void clear_line(RelayCircuit* c) {
  c->control_length = 0;
  c->control_line.release();  // a control connection between its lines holds no room
}

bool take_client_line(RelayCircuit* c, const char* data, int length, char* line) {
  Line got = collect_line(c, data, length);
  if (got == Line::partial) {
    if (register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0) close_circuit(c);
    return false;
  }
  if (got == Line::too_long) {
    trace_line("control line too long");
    close_circuit(c);
    return false;
  }
  std::memcpy(line, c->control_line.data(), static_cast<std::size_t>(c->control_length) + 1);
  clear_line(c);
  return true;
}

bool read_upstream_line(RelayCircuit* c, const char* trace_text) {
  Socket server = c->upstream_socket;
  char* buffer = receive_buffer();
  int n = receive_line(server, buffer, CONTROL_LINE_LIMIT + 1);
  if (n > 0) trace_line(trace_text, buffer, n);
  // A spurious wake-up or an empty read is no failure; any other error ends the circuit.
  if (n == 0 || (n < 0 && last_error() == WSAEWOULDBLOCK)) {
    register_service_socket(server, EVENTS_READ_CLOSE);
    return false;
  }
  Line got = n < 0 ? Line::too_long : collect_line(c, buffer, n);
  if (got == Line::too_long) {
    if (n > 0) trace_line("control line too long");
    close_circuit(c);
    return false;
  }
  if (got == Line::partial) {
    trace_line("insufficient data");
    register_service_socket(server, EVENTS_READ_CLOSE);
    return false;
  }
  return true;
}

}  // namespace qp

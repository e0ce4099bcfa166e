// Placeholders until the service engine lands. Its own files replace this one.
#include "core/event_log.h"
#include "core/pools.h"
#include "platform/socket.h"
#include "services/relay.h"
#include "services/service_table.h"

namespace qp {

int start_all_services() {
  trace_line("Services not present");
  return 0;
}

void close_circuit(RelayCircuit* circuit) {
  if (!circuit || !circuit->in_use) return;
  if (circuit->client_socket > 0) close_socket(circuit->client_socket);
  if (circuit->upstream_socket > 0) close_socket(circuit->upstream_socket);
  circuit->client_socket = 0;
  circuit->upstream_socket = 0;
  release_circuit(circuit);
}

void resume_circuit(RelayCircuit*) { trace_line("Circuit resume not present"); }

}  // namespace qp

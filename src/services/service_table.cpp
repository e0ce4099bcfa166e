// The service table's storage, the listener-to-slot question and the clients a row counts.
#include "services/service_table.h"

#include "core/pools.h"

namespace qp {

std::array<ServiceSlot, SERVICE_SLOTS> service_table{};
Hwnd service_window = 0;

int slot_of_listener(Socket listener) {
  // A slot that is not running holds listener 0, which must not match "no listener".
  if (listener <= 0) return -1;
  for (int i = 0; i < SERVICE_SLOTS; ++i)
    if (service_table[i].listener == listener) return i;
  return -1;
}

namespace {
// The row kind a circuit counts for, by its listener's slot; -1 when the listener is in no slot.
int row_kind_of(const RelayCircuit* c) {
  int slot = slot_of_listener(c->listener);
  if (slot < 0) return -1;
  if (slot == 0) return 5;
  if (slot == 1) return 6;
  if (slot == 2) return 7;
  if (c->ftp_mapping_state > 0) return 2;
  if (c->socks_state > 0) return 3;
  if (c->pna_state > 0) return 4;
  return 8;
}
}  // namespace

int count_distinct_clients_of_row_kind(int row_kind) { return count_distinct_circuit_clients(row_kind, row_kind_of); }

}  // namespace qp

// The service table's storage and the listener-to-slot question.
#include "services/service_table.h"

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

}  // namespace qp

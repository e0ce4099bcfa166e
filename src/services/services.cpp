// Placeholder until the service engine lands.
#include "core/event_log.h"
#include "services/service_table.h"

namespace qp {

int start_all_services() {
  trace_line("Services not present");
  return 0;
}

}  // namespace qp

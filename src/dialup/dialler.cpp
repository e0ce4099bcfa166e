// Placeholder until the dialler lands; router mode needs nothing from it.
#include "dialup/dialler.h"

#include "core/event_log.h"
#include "core/settings.h"

namespace qp {

void hang_up() {
  if (read_int("dialup", "type", 1) != 0) return;
  trace_line("Dialler not present: nothing to hang up");
}

void stop_helper() { trace_line("Dial-up helper not present"); }

}  // namespace qp

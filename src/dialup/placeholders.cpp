// Placeholders until the dialler lands: router mode needs nothing from it, and a dialled line
// cannot be brought up yet. The dialler's own files replace this one.
#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "http/http_proxy.h"
#include "services/relay.h"

namespace qp {

int bring_line_up() {
  if (read_int("dialup", "type", 1) != 0) return LINE_UP;
  trace_line("Dialler not present: no line");
  return NO_LINE;
}

void hang_up() {
  if (read_int("dialup", "type", 1) != 0) return;
  trace_line("Dialler not present: nothing to hang up");
}

void resume_waiting_requests() {}

void fail_waiting_requests() {
  for (HttpSession* s = next_waiting_session(nullptr); s; s = next_waiting_session(nullptr)) close_session(s);
  for (RelayCircuit* c = next_waiting_circuit(nullptr); c; c = next_waiting_circuit(nullptr)) close_circuit(c);
}

void stop_helper() { trace_line("Dial-up helper not present"); }

int line_address(char*, std::size_t) { return 0; }

void arm_inactivity_countdown() { trace_line("Inactivity countdown not present"); }

// Nothing arms timer 1 yet.
void inactivity_tick() { trace_line("Inactivity countdown not present"); }

}  // namespace qp

// Placeholders until the restrictions land. Their own files replace this one.
#include "access/restrictions.h"
#include "core/event_log.h"

namespace qp {

int import_word_list(const char*) {
  trace_line("Word list import not present");
  return 0;
}

void load_disallowed_lists() { trace_line("Disallowed lists not present"); }

}  // namespace qp

// Placeholders until the connection log lands: nothing is recorded. Its own files replace
// this one.
#include "logging/connection_log.h"

namespace qp {

void log_web_connection(const char*, const char*) {}

}  // namespace qp

// The per-client connection log files.
#pragma once

namespace qp {

// Appends a record to the client's day file (client: its address text).
void log_web_connection(const char* client, const char* text);

}  // namespace qp

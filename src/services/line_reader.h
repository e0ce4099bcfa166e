// Lines of the conversations the proxy holds itself (an FTP control connection, a POP3 login):
// read one line at a time, so that what follows a line stays in the system until its turn, and
// collected in the circuit's control line, apart from the pending data, which may meanwhile
// hold the other direction's blocked bytes.
#pragma once
#include "platform/socket.h"

namespace qp {

struct RelayCircuit;

// The longest line kept. Longer ones are refused, or relayed as they come where nothing in them
// is to be rewritten.
inline constexpr int CONTROL_LINE_LIMIT = 1024;

// Receives what `socket` holds up to and including the first line end (LF), at most `limit`
// bytes. As recv_socket.
int receive_line(Socket, char* buffer, int limit);

enum class Line { partial, complete, too_long };
// Adds a piece of a line (receive_line's answer) to the control line, which a zero byte ends.
// too_long: it would pass CONTROL_LINE_LIMIT, and nothing was added.
Line collect_line(RelayCircuit*, const char* data, int length);
void clear_line(RelayCircuit*);

// A piece of the client's line before the login. True when the line is whole: it is copied to
// `line` (CONTROL_LINE_BUFFER bytes, zero-terminated) and the control line is empty again. False
// when the caller has nothing to do now: a part of a line (the client is registered for read
// and close again), or a line too long (the circuit closed).
bool take_client_line(RelayCircuit*, const char* data, int length, char* line);

// Reads a piece of the upstream's next line into the control line, tracing it with
// `trace_text`. True when the line is whole; false when the caller has nothing to do now: a
// part of a line, an empty read or a spurious wake-up (the upstream is registered for read and
// close again), or a failure or a line too long (the circuit closed).
bool read_upstream_line(RelayCircuit*, const char* trace_text);

}  // namespace qp

// The outbound connection of a circuit: where it goes, the line, the lookup, the connect, and
// what the proxy says to the server itself before bytes flow.
#pragma once

namespace qp {

struct RelayCircuit;

// Does the work of the circuit's connect state and returns; re-entered by the service window.
void outbound_connection(RelayCircuit* circuit);

// After a failed connect: the connect goes to the next address the target's name gave, if it
// gave another. True when that connect is under way (or has failed at once and closed).
bool connect_to_next_address(RelayCircuit* circuit);

// Names for which no dial is needed: "127.0.0.1", "localhost", the machine name and address.
bool is_local_name(const char* name);

}  // namespace qp

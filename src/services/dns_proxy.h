// The DNS proxy on its permanent circuit: queries from the LAN, the proxy's own name answered
// here, every other query forwarded to both name servers at once, and the first answer passed
// on to the client that asked.
#pragma once
#include <cstdint>

#include "platform/socket.h"

namespace qp {

struct RelayCircuit;

// Records of queries that were never answered go after this long.
inline constexpr std::uint32_t DNS_QUERY_LIFETIME_S = 300;

// A datagram waits on the DNS socket (a query) or the outward socket (an answer).
void dns_readable(RelayCircuit* circuit, Socket socket);
// The outbound connection of the DNS circuit reached its connect step: the query in the
// pending buffer goes to the primary server `address`:`port` and to the secondary one.
void dns_forward(RelayCircuit* circuit, std::uint32_t address, int port);
// The query in hand goes no further; the DNS socket reads again. What would close the DNS
// circuit does this instead.
void dns_drop_query(RelayCircuit* circuit);

}  // namespace qp

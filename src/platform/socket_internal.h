// Inside the platform layer only: what the socket and resolver files share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace qp::detail {

// Both post tagged notifications; one check serves both. Resolver answers carry this bit in
// their tag, socket notifications the serial of the registration that queued them.
inline constexpr std::uint64_t kLookupTag = std::uint64_t{1} << 63;
bool socket_tag_check(const Message& message, std::uint64_t tag);
// Installs socket_tag_check (and keeps descriptors 0 to 2 open); cheap after the first call.
void start_socket_layer();
// The resolver's side of the check: true once, for an answer of a lookup not cancelled.
bool take_lookup_answer(LookupHandle handle);
// Every connection is a descriptor, two for a proxied one: the soft limit of a login shell
// (often 1,024) would cap a busy network's sessions well below what the system allows, so the
// layer's start takes the hard limit.
void raise_descriptor_limit();
// Test seam: the resolver threads answer a name lookup with this instead of the hosts file or
// the system (nullptr: as usual): 0 or a WSA error, the addresses in network order.
using LookupFunction = int (*)(const std::string& name, std::vector<std::uint32_t>& addresses);
void set_lookup_function(LookupFunction function);
// Resolver threads running now.
int resolver_threads();
// A descriptor was closed: a listener whose accept failed for want of one may accept again.
// Sockets closed through the layer and files closed through platform/files.h call it.
void descriptor_freed();
// Test seam: the next `count` calls of connect_socket fail at once with `wsa_error`, as the
// system's would under exhaustion (count 0 ends it).
void fail_next_connects(int wsa_error, int count);
// The Windows Sockets number for an errno value.
int wsa_error_from_errno(int error);

}  // namespace qp::detail

// The client machines' host names, for the filters that name a machine: looked up
// asynchronously on the resolver's threads, so only a session that needs a name waits for it,
// and remembered for a while, so a client's requests seldom wait at all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qp {

inline constexpr std::uint64_t CLIENT_NAME_KEPT_MS = 60000;     // a name found
inline constexpr std::uint64_t CLIENT_NAME_MISSING_KEPT_MS = 10000;  // no name (or no answer)
inline constexpr std::uint64_t CLIENT_NAME_WAIT_MS = 5000;      // a session waits at most this
inline constexpr std::size_t CLIENT_NAMES_KEPT = 4096;

// The remembered name of a client address (network order): "" when it has none; nullptr when
// nothing is remembered (never asked, or the answer is too old).
const std::string* remembered_client_name(std::uint32_t address);
// Looks the address up unless a lookup of it is on its way; nobody waits for the answer.
void ask_client_name(std::uint32_t address);
// Forgets every name remembered and the lookups nobody waits for (tests: a machine renamed).
void forget_client_names();

}  // namespace qp

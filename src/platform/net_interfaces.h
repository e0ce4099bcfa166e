// Network interfaces by name, for the dial-up line's own address.
#pragma once
#include <string>

namespace qp {

// The IPv4 address (dotted) of the first interface, in the system's order, whose name begins
// with `prefix` and that has one; "" when none has.
std::string interface_address(const char* prefix);

}  // namespace qp

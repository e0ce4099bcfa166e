// Web filters: the stored records, read into the set in force at the present hour, and the
// restriction check (checks.h) that applies them after the site and word block. The records
// are read again whenever the settings file changed, and the set is made again each hour.
#pragma once
#include <cstddef>

namespace qp {

inline constexpr std::size_t MAX_FILTERS = 32000;       // keys read
inline constexpr std::size_t CLIENT_ANSWERS_KEPT = 4096;  // address-filter answers by client

// Whether an active filter naming a machine by its host name is in force now: its check needs
// the client's name.
bool host_name_filter_in_force();

}  // namespace qp

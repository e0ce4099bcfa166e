// The temporary-name rule.
#include "content/temporary_file.h"

#include <cstdio>

#include "core/pools.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace qp {

int create_temporary_file(const char* extension, char* name, std::size_t size) {
  std::uint32_t n = tick_count();
  for (int tries = 0; tries < TEMPORARY_NAME_TRIES; ++tries, ++n) {
    int length = std::snprintf(name, size, "%08lx.%s", static_cast<unsigned long>(n), extension);
    if (length < 0 || static_cast<std::size_t>(length) >= size) break;
    int file = open_file(name, FileMode::create_exclusive);
    if (file != INVALID_FILE) return file;
    // Taken: the next number; anything else (a folder that cannot be written) ends the search.
    if (!file_exists(name)) break;
  }
  if (size > 0) name[0] = '\0';
  return INVALID_FILE;
}

}  // namespace qp

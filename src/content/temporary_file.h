// Files named by the temporary-name rule: the listing files and listing pages of the FTP
// gateway, in the current (program) folder, deleted again when their session closes.
#pragma once
#include <cstddef>

namespace qp {

// Tries names at most this far upward from the tick count before giving up.
inline constexpr int TEMPORARY_NAME_TRIES = 1000;

// Creates the file "%08lx.<extension>" for the first n from the current tick count upward
// whose name is free, and writes the name into `name`. The open descriptor (read and write,
// mode 0600), or INVALID_FILE when none could be created. Taking the name and creating the
// file are one step, so two sessions never share a file.
int create_temporary_file(const char* extension, char* name, std::size_t size);

}  // namespace qp

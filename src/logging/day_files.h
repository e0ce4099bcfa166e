// The day files the connection log writes to, kept open between records. A record costs no
// open, read, seek and close: the records of one turn of the loop go out together in one write
// when the loop comes round (or at once past DAY_FILE_BATCH bytes). A kept file is looked at
// again at most every LOG_FILE_LOOK_MS: while it is still the one at its path with the size
// this process left it at it goes on; one removed, replaced or written by anything else
// meanwhile is opened afresh, rotation check and all (records written between a removal and
// the next look go with the removed file).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qp {

inline constexpr std::size_t DAY_FILES_KEPT = 16;     // the least recently used is closed
inline constexpr std::size_t DAY_FILE_BATCH = 16384;  // waiting bytes that are written at once

// Appends `line` to the day file at `path` (in `folder`, made when missing, one level only)
// begun on `date`: a file begun on another day starts afresh, one begun today goes on at its
// end. False when the file cannot be opened.
bool append_to_day_file(const std::string& folder, const std::string& path, const std::string& date,
                        std::string_view line);
// Writes every record still waiting.
void write_waiting_records();
// Writes what waits and closes every kept file.
void close_day_files();

}  // namespace qp

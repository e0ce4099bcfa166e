// What the statistics window reads of the connection log: the clients recorded under
// "log files", a day file's text as far as the window's view takes it, and the combined
// listing "log.qsl" of every client's day file for one weekday. Reading never follows a link
// out of "log files" and never waits on anything but a regular file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qp {

inline constexpr const char* LISTING_FILE = "log.qsl";  // in the program folder
inline constexpr const char* LISTING_TITLE = "Full Web Connection Listing\r\n";
inline constexpr const char* NO_LOG_DATA = "No log data available";
inline constexpr std::size_t LISTING_BLOCK = 2048;
// The most text the view is given. A longer file shows its beginning, cut in steps of 100
// characters until it fits, as a view that refuses a text too long has it cut; the rest is
// never read.
inline constexpr std::size_t VIEW_TEXT_MAX = 1 << 20;
inline constexpr std::size_t VIEW_CUT_STEP = 100;

// The names of the entries of "log files" except "." and "..", sorted; empty when the folder
// cannot be read.
std::vector<std::string> recorded_clients();

// How much of a text of `total` bytes the view shows.
std::size_t view_length(std::uint64_t total);
// The view's text for a file: NO_LOG_DATA when it cannot be opened or is no regular file, ""
// when reading it fails, else its beginning as view_length has it.
std::string view_text(const std::string& path);
// The same for a client's day file of a weekday (0 Sunday); the client must be an entry of
// "log files" that is a folder itself, not a link. Records still waiting are written first.
std::string day_file_view_text(const std::string& client, int weekday);

// Writes the combined listing for a weekday to `path` anew: the title, then for each client in
// order "\r\n[client]\r\n\r\n" and its day file's bytes unchanged, or NO_LOG_DATA "\r\n" when
// that cannot be opened. Once it holds more than the view takes, the rest is left out (the
// file is shown, then deleted). False when the file cannot be created.
bool write_combined_listing(const std::vector<std::string>& clients, int weekday, const std::string& path);

}  // namespace qp

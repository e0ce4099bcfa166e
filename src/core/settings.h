// The settings file ps.ini in the program folder. Every subsystem reads the key it needs at the
// moment it needs it, with the default of its own call site, and writes changes back at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qp {

inline constexpr std::size_t PATH_TEXT = 260;

// The program folder: the current folder at the first request, remembered for the run.
void program_folder(char* out, std::size_t size);
const std::string& program_folder();
// The folder's path with "ps.ini" appended directly when the folder is the filesystem root,
// else with "/ps.ini"; computed once.
void settings_file_path(char* out, std::size_t size);
const std::string& settings_file_path();
// A path in the program folder, with the same root rule ("/" + name at the root).
std::string program_path(const char* name);

// Default when the key is missing, 0 when its text is not a number.
int read_int(const char* section, const char* key, int fallback);
// The number of characters copied into buffer (0: missing or empty).
std::size_t read_text(const char* section, const char* key, const char* fallback, char* buffer,
                      std::size_t size);
// The same, returned; `limit` is the caller's buffer size the value is cut to.
std::string read_text(const char* section, const char* key, const char* fallback = "",
                      std::size_t limit = 1024);
// key nullptr deletes the section, value nullptr deletes the key. False if it was not written.
bool write_text(const char* section, const char* key, const char* value);
bool write_int(const char* section, const char* key, long value);

// A list: keys made from `key_format` ("site%d") from 0 up to the first missing or empty one,
// at most `max_keys` of them.
std::vector<std::string> read_list(const char* section, const char* key_format,
                                   std::size_t limit = 1024, std::size_t max_keys = SIZE_MAX);
// Changes whenever ps.ini's values may have changed, so that a list built from it can be kept
// while this stays the same (profile_version).
std::uint64_t settings_version();
// Saves a whole list: deletes the section, then writes keys 0, 1, 2, ...
bool rewrite_list(const char* section, const char* key_format,
                  const std::vector<std::string>& values);
bool delete_section(const char* section);
// A section written whole, as lists of records are saved ("gateway%d", "gwport%d", ... per
// entry): its keys in order, then the section deleted and written again in one atomic write.
using SectionKeys = std::vector<std::pair<std::string, std::string>>;
void add_numbered_key(SectionKeys& keys, const char* key_format, std::size_t n, std::string value);
bool replace_section(const char* section, const SectionKeys& keys);

// Forgets the remembered folder and path, so a test can point them elsewhere.
void forget_settings_path();

}  // namespace qp

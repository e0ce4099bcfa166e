// Profile ("INI") files with Windows semantics, served from memory.
// A file is parsed once and again only when it changed on disk (size, modification time,
// inode), so an edit by hand is seen at the next read. Every write replaces the file
// atomically (temporary file, then rename) with mode 0600.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qp {

// The integer of section/key: `fallback` when the key is missing or empty, 0 when its text is
// not a number (leading blanks, a sign and decimal digits are read; "0x" reads hexadecimal).
int profile_read_int(const char* section, const char* key, int fallback, const char* file);
// Copies the value (or `fallback` when the key is missing) into buffer, cut to size - 1 and
// zero-terminated; surrounding blanks and one pair of enclosing quotes are dropped.
// Returns the number of characters copied.
std::size_t profile_read_text(const char* section, const char* key, const char* fallback,
                              char* buffer, std::size_t size, const char* file);
// key nullptr deletes the section; value nullptr deletes the key; otherwise sets the value,
// in place when the key exists, else at the end of its section (a new section goes at the end).
// False when the file could not be written.
bool profile_write(const char* section, const char* key, const char* value, const char* file);
// Names of the keys of a section, in file order (first occurrence of each).
std::vector<std::string> profile_section_keys(const char* section, const char* file);
// Names of the sections, in file order.
std::vector<std::string> profile_sections(const char* file);

// A whole list in one atomic write: every occurrence of the section is deleted, then the
// section is written at the end of the file with `keys` in order (none: only deleted). The
// same file as a delete followed by one write per key, without a half-written list between.
bool profile_replace_section(const char* section,
                             const std::vector<std::pair<std::string, std::string>>& keys,
                             const char* file);

// Change detection. Files under an absolute path are watched (inotify on their folder, a
// watcher thread marks them stale), so a read costs no system call; files under a relative
// path are checked with one stat per read. The watcher learns of an edit microseconds after
// it is made; profile_sync_changes() applies what the kernel has queued already, so that an
// edit this process has just made by other means is seen by the very next read.
void profile_sync_changes();
// A number that changes whenever the values of `file` may have changed (it was parsed again or
// written) and stays while they have not: what a caller built from many keys stays good while
// this is unchanged. Checked like a read (no system call on a watched file); 0 without a file.
std::uint64_t profile_version(const char* file);
// Drops the in-memory copy of `file` (nullptr: of every file); the next read parses again.
void profile_forget(const char* file);

// Removes the temporary files that writes of `file` interrupted by a crash left beside it
// (each a whole copy of the file, passwords included). Only while no other process writes
// the file: start-up calls it holding the program folder's lock. The number removed.
int profile_remove_stale_temporaries(const char* file);

}  // namespace qp

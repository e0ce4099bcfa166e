// Profile ("INI") files with Windows semantics, served from memory.
// A file is parsed once and again only when it changed on disk (size, modification time,
// inode), so an edit by hand is seen at the next read. Every write replaces the file
// atomically (temporary file, then rename) with mode 0600.
#pragma once
#include <cstddef>
#include <string>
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

}  // namespace qp

// The settings file: where it is, and the reads and writes the engine makes through the
// profile functions. Nothing is kept here but the two remembered paths; the values live in
// the profile layer's in-memory copy of ps.ini.
#include "core/settings.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/profile.h"

namespace qp {
namespace {

struct Paths {
  bool known = false;
  std::string folder;
  std::string settings;
};

Paths& paths() {
  static Paths p;
  return p;
}

// The folder's path with `name` appended; at the filesystem root directly ("/ps.ini"), as a
// drive root such as C:\ already ends in its separator.
std::string in_folder(const std::string& folder, const char* name) {
  if (folder == "/") return folder + name;
  return folder + "/" + name;
}

const Paths& remembered() {
  Paths& p = paths();
  if (!p.known) {
    std::string folder = current_folder();
    // An unknown current folder (deleted under us) is not remembered, and no path is made
    // from it: a path of "" reads defaults and fails writes instead of landing in "/".
    if (!folder.empty()) {
      p.folder = std::move(folder);
      p.settings = in_folder(p.folder, "ps.ini");
      p.known = true;
    }
  }
  return p;
}

// Bounded copy into a caller's buffer, always terminated.
void copy_out(const std::string& text, char* out, std::size_t size) {
  if (!out || size == 0) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

const std::string& program_folder() { return remembered().folder; }

void program_folder(char* out, std::size_t size) { copy_out(program_folder(), out, size); }

const std::string& settings_file_path() { return remembered().settings; }

void settings_file_path(char* out, std::size_t size) { copy_out(settings_file_path(), out, size); }

std::string program_path(const char* name) {
  const std::string& folder = program_folder();
  if (folder.empty() || !name) return "";
  return in_folder(folder, name);
}

int read_int(const char* section, const char* key, int fallback) {
  return profile_read_int(section, key, fallback, settings_file_path().c_str());
}

std::size_t read_text(const char* section, const char* key, const char* fallback, char* buffer,
                      std::size_t size) {
  return profile_read_text(section, key, fallback, buffer, size, settings_file_path().c_str());
}

std::string read_text(const char* section, const char* key, const char* fallback,
                      std::size_t limit) {
  if (limit == 0) return "";
  char small[1025];
  if (limit <= sizeof small) {
    std::size_t n = read_text(section, key, fallback, small, limit);
    return std::string(small, n);
  }
  std::string big(limit, '\0');
  big.resize(read_text(section, key, fallback, big.data(), limit));
  return big;
}

bool write_text(const char* section, const char* key, const char* value) {
  return profile_write(section, key, value, settings_file_path().c_str());
}

bool write_int(const char* section, const char* key, long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", value);
  return write_text(section, key, text);
}

std::vector<std::string> read_list(const char* section, const char* key_format, std::size_t limit,
                                   std::size_t max_keys) {
  std::vector<std::string> values;
  if (!key_format) return values;
  char key[128];
  for (int i = 0; i < INT_MAX && static_cast<std::size_t>(i) < max_keys; ++i) {
    std::snprintf(key, sizeof key, key_format, i);
    std::string value = read_text(section, key, "", limit);
    if (value.empty()) break;  // the first missing or empty key ends the list
    values.push_back(std::move(value));
  }
  return values;
}

std::uint64_t settings_version() { return profile_version(settings_file_path().c_str()); }

void add_numbered_key(SectionKeys& keys, const char* key_format, std::size_t n, std::string value) {
  char key[128];
  std::snprintf(key, sizeof key, key_format, static_cast<int>(n));
  keys.emplace_back(key, std::move(value));
}

bool replace_section(const char* section, const SectionKeys& keys) {
  // One atomic write: the section deleted, then the keys at the end of the file.
  return profile_replace_section(section, keys, settings_file_path().c_str());
}

bool rewrite_list(const char* section, const char* key_format,
                  const std::vector<std::string>& values) {
  if (!key_format) return false;
  SectionKeys keys;
  keys.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < static_cast<std::size_t>(INT_MAX); ++i)
    add_numbered_key(keys, key_format, i, values[i]);
  return replace_section(section, keys);
}

bool delete_section(const char* section) { return write_text(section, nullptr, nullptr); }

void forget_settings_path() { paths() = Paths{}; }

}  // namespace qp

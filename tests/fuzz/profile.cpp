// The INI reader on any file: every section and key it finds reads back, and a write of one
// key changes that key and nothing else a reader could see.
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "platform/profile.h"

using namespace qp;

namespace {

constexpr const char* kFile = "fuzz.ini";

using Values = std::map<std::pair<std::string, std::string>, std::string>;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

// Every value a reader can reach, by lower-case section and key (the first occurrence wins).
Values read_all() {
  Values out;
  char buffer[1024];
  for (const std::string& section : profile_sections(kFile)) {
    for (const std::string& key : profile_section_keys(section.c_str(), kFile)) {
      std::size_t n = profile_read_text(section.c_str(), key.c_str(), "", buffer, sizeof buffer, kFile);
      if (n >= sizeof buffer || buffer[n] != '\0') fuzz::finding("read past the buffer");
      profile_read_int(section.c_str(), key.c_str(), -1, kFile);
      out.emplace(std::make_pair(lower(section), lower(key)), std::string(buffer, n));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(kFile, "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  profile_forget(kFile);

  Values before = read_all();
  if (!profile_write("fuzzprobe", "probe", "value 1", kFile)) fuzz::finding("write failed");
  char buffer[64];
  profile_read_text("fuzzprobe", "probe", "", buffer, sizeof buffer, kFile);
  if (std::strcmp(buffer, "value 1") != 0) fuzz::finding("a written key reads back otherwise");
  Values after = read_all();
  for (const auto& [name, value] : before) {
    if (name.first == "fuzzprobe" && name.second == "probe") continue;
    auto it = after.find(name);
    if (it == after.end()) fuzz::finding("a write lost another key");
    if (it->second != value) fuzz::finding("a write changed another key");
  }
  return 0;
}

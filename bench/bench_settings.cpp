// Settings reads must come from memory: the engine reads the keys it needs at every use.
// A ps.ini of 2,000 keys in 20 sections; reads by integer and by text, compared with a
// first parse, a write, and a read of the same file under a relative path (a stat per read).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/profile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSections = 20;
constexpr int kKeysPerSection = 100;

struct Fixture {
  fs::path folder;
  std::string ini;
  std::vector<std::string> sections;
  std::vector<std::string> keys;  // keys[i] lives in sections[i % kSections]

  Fixture() {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    folder = fs::temp_directory_path() / ("qpbench-" + std::to_string(stamp));
    fs::create_directories(folder);
    ini = (folder / "ps.ini").string();
    std::ofstream out(ini, std::ios::binary);
    for (int s = 0; s < kSections; ++s) {
      sections.push_back("section-" + std::to_string(s));
      out << "; section " << s << "\n[" << sections.back() << "]\n";
      for (int k = 0; k < kKeysPerSection; ++k)
        out << "key" << k << "=" << (s * 1000 + k) << "\n";
      out << "\n";
    }
    out.close();
    for (int k = 0; k < kKeysPerSection; ++k)
      for (int s = 0; s < kSections; ++s) keys.push_back("key" + std::to_string(k));
    fs::current_path(folder);
    qp::forget_settings_path();
  }
  ~Fixture() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(folder, ec);
  }
  const char* section_of(std::size_t i) const { return sections[i % kSections].c_str(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadInt(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  long sum = 0;
  for (auto _ : state) {
    sum += qp::read_int(f.section_of(i), f.keys[i].c_str(), -1);
    if (++i == f.keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  if (sum < 0) state.SkipWithError("a key was not found");
}
BENCHMARK(BM_ReadInt);

void BM_ReadText(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  char buffer[260];
  std::size_t total = 0;
  for (auto _ : state) {
    total += qp::read_text(f.section_of(i), f.keys[i].c_str(), "", buffer, sizeof buffer);
    if (++i == f.keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(total);
  if (total == 0) state.SkipWithError("no text was read");
}
BENCHMARK(BM_ReadText);

// The common case of a handler reading the same few keys at every request.
void BM_ReadIntSameKey(benchmark::State& state) {
  fixture();
  long sum = 0;
  for (auto _ : state) sum += qp::read_int("section-12", "key42", -1);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReadIntSameKey);

void BM_ReadMissingKey(benchmark::State& state) {
  fixture();
  long sum = 0;
  for (auto _ : state) sum += qp::read_int("section-7", "absent", 3);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReadMissingKey);

// The fallback for paths whose meaning follows the current folder: one stat per read.
void BM_ReadIntRelativePath(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  long sum = 0;
  for (auto _ : state) {
    sum += qp::profile_read_int(f.section_of(i), f.keys[i].c_str(), -1, "ps.ini");
    if (++i == f.keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReadIntRelativePath);

void BM_FirstParse(benchmark::State& state) {
  Fixture& f = fixture();
  long sum = 0;
  for (auto _ : state) {
    qp::profile_forget(f.ini.c_str());
    sum += qp::profile_read_int("section-19", "key99", -1, f.ini.c_str());
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_FirstParse);

// A write rewrites the whole file: temporary file, fdatasync, rename.
void BM_WriteInt(benchmark::State& state) {
  fixture();
  long n = 0;
  for (auto _ : state) {
    if (!qp::write_int("section-5", "key50", n++)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteInt)->Unit(benchmark::kMicrosecond);

}  // namespace

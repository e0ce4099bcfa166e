// What storing a page of 50 pictures costs the engine thread: each 20 KB response captured
// through the chunk hook and committed (validated, moved into place, listed in the index, the
// total written to ps.ini). The commit's settings write is most of it, so it is also measured
// alone, beside the three writes a commit made while it switched the cache off and on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/store.h"
#include "core/pools.h"
#include "core/settings.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPictures = 50;
constexpr int kPictureBytes = 20 * 1000;

struct Fixture {
  fs::path folder;
  std::string response;
  Fixture() {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    folder = fs::temp_directory_path() / ("qpbench-cache-" + std::to_string(stamp));
    fs::create_directories(folder);
    // A settings file of a usual size: the commit rewrites all of it at every write.
    std::ofstream out(folder / "ps.ini", std::ios::binary);
    out << "[main]\nstarted=1\n[caching]\nusecache=1\nsize=999\nsum=0\nfolder=" << folder.string() << "\n";
    for (int s = 0; s < 12; ++s) {
      out << "[section" << s << "]\n";
      for (int k = 0; k < 20; ++k) out << "key" << k << "=value of some length " << k << "\n";
    }
    out.close();
    fs::current_path(folder);
    qp::forget_settings_path();
    response = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nLast-Modified: Wed, 03 Jan 2024 10:00:00 GMT\r\n"
               "Content-Length: " + std::to_string(kPictureBytes) + "\r\n\r\n" + std::string(kPictureBytes, 'p');
    qp::ensure_cache_root();
  }
  ~Fixture() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(folder, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void store_page(Fixture& f, int page, benchmark::State& state) {
  std::vector<qp::HttpSession*> sessions;
  for (int i = 0; i < kPictures; ++i) {
    qp::HttpSession* s = qp::obtain_session();
    std::string path = qp::copy_path_for_url("host/p" + std::to_string(page % 4) + "/" + std::to_string(i) + ".png");
    std::snprintf(s->cache_path.data(), s->cache_path.size(), "%s", path.c_str());
    // The response arrives in two blocks, as a 20 KB reply from a local server does; the
    // second completes it, and the commit follows at once.
    std::vector<char> a(f.response.begin(), f.response.begin() + 16384), b(f.response.begin() + 16384, f.response.end());
    a.push_back(0);
    b.push_back(0);
    qp::response_chunk_hook(s, a.data(), 16384);
    qp::response_chunk_hook(s, b.data(), static_cast<int>(b.size() - 1));
    sessions.push_back(s);
  }
  state.PauseTiming();
  for (qp::HttpSession* s : sessions) qp::release_session(s);
  state.ResumeTiming();
}

// A page of 50 pictures stored, capture and commit together; per page.
void BM_StorePageOf50(benchmark::State& state) {
  Fixture& f = fixture();
  int page = 0;
  for (auto _ : state) store_page(f, page++, state);
  state.SetItemsProcessed(state.iterations() * kPictures);
  state.counters["settings writes per page"] = 1.0 * kPictures;
}
BENCHMARK(BM_StorePageOf50)->Unit(benchmark::kMillisecond);

// The same 50 pictures with the cache off: the hook passes every block on and stores nothing.
void BM_PassPageOf50CacheOff(benchmark::State& state) {
  Fixture& f = fixture();
  qp::write_text(qp::CACHE_SECTION, "usecache", "0");
  int page = 0;
  for (auto _ : state) store_page(f, page++, state);
  qp::write_text(qp::CACHE_SECTION, "usecache", "1");
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_PassPageOf50CacheOff)->Unit(benchmark::kMillisecond);

// The settings writes of 50 commits alone: "sum" (Arg 1), or "usecache" twice and "sum" (Arg 3).
void BM_CommitSettingsWritesOf50(benchmark::State& state) {
  fixture();
  bool with_switch = state.range(0) == 3;
  for (auto _ : state) {
    for (int i = 0; i < kPictures; ++i) {
      if (with_switch) qp::write_text(qp::CACHE_SECTION, "usecache", "0");
      if (with_switch) qp::write_text(qp::CACHE_SECTION, "usecache", "1");
      qp::write_cache_total(qp::cache_total() + kPictureBytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_CommitSettingsWritesOf50)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

// What one request costs the access checks and the connection log: the site and word lists of
// 1,000 entries each asked about a typical URL (against trying every entry in turn), and one
// record written to a day file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "access/checks.h"
#include "access/restrictions.h"
#include "access/site_list.h"
#include "access/site_pattern.h"
#include "access/word_list.h"
#include "core/settings.h"
#include "logging/connection_log.h"
#include "core/pools.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// Upper-cased once here because the functions ending in _upper take text that is already in
// capitals, so the timed loops do not pay for the conversion.
const std::string kUrl = qp::upper_ascii("www.example.org:8080/path/to/some/page.html?q=search+terms");

// The remainder of i by 3 picks the shape: 3 gives "site3.example", 4 gives "*.site4.test*" and 5
// gives "ads5.*". None of these names occurs in kUrl, so a search finds nothing and cannot end
// early on a hit.
std::vector<std::string> sites() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    const char* shapes[] = {"site%d.example", "*.site%d.test*", "ads%d.*"};
    char text[64];
    std::snprintf(text, sizeof text, shapes[i % 3], i);
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> words() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) out.push_back("word" + std::to_string(i));
  return out;
}

void BM_SiteListIndexed(benchmark::State& state) {
  qp::SiteList list;
  list.assign(sites());
  for (auto _ : state) benchmark::DoNotOptimize(list.any_match_upper(kUrl));
}
BENCHMARK(BM_SiteListIndexed);

void BM_SiteListEachEntry(benchmark::State& state) {
  std::vector<std::string> patterns = sites();
  // The matcher is given both sides in capitals. This is done before the timed loop, so only the
  // matching is measured.
  for (std::string& p : patterns) p = qp::upper_ascii(p);
  for (auto _ : state) {
    bool any = false;
    // The || skips the matcher after a first hit. With no hit, each pass tries all 1,000 patterns,
    // which is the worst case.
    for (const std::string& p : patterns) any = any || qp::site_pattern_match_upper(kUrl, p);
    benchmark::DoNotOptimize(any);
  }
}
BENCHMARK(BM_SiteListEachEntry);

void BM_WordListIndexed(benchmark::State& state) {
  qp::WordList list;
  list.assign(words());
  for (auto _ : state) benchmark::DoNotOptimize(list.any_counts_upper(kUrl));
}
BENCHMARK(BM_WordListIndexed);

void BM_WordListEachWord(benchmark::State& state) {
  std::vector<std::string> list = words();
  for (std::string& w : list) w = qp::upper_ascii(w);
  for (auto _ : state) {
    bool any = false;
    for (const std::string& w : list) any = any || qp::word_counts_upper(kUrl, w);
    benchmark::DoNotOptimize(any);
  }
}
BENCHMARK(BM_WordListEachWord);

void BM_LogWebConnection(benchmark::State& state) {
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path folder = fs::temp_directory_path() / ("qpbench-log-" + std::to_string(stamp));
  fs::create_directories(folder / qp::LOG_FOLDER);
  std::string old = qp::current_folder();
  qp::set_current_folder(folder.c_str());
  // The settings path is forgotten after each change of folder, so that the next read finds the
  // ps.ini of the new folder rather than that of the old one.
  qp::forget_settings_path();
  std::ofstream(folder / "ps.ini") << "[stats]\nuse=1\n";
  for (auto _ : state) qp::log_web_connection("127.0.0.1", "http://www.example.org/path/page.html HTTP/1.1\r");
  // The old folder is restored before the temporary one is deleted, so the process is not left in
  // a folder that no longer exists.
  qp::set_current_folder(old.c_str());
  qp::forget_settings_path();
  fs::remove_all(folder);
}
BENCHMARK(BM_LogWebConnection);

// The settings of the HTTP benchmark's restricted setup: the lists loaded, 100 active filters.
void BM_AllChecksOfOneRequest(benchmark::State& state) {
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path folder = fs::temp_directory_path() / ("qpbench-checks-" + std::to_string(stamp));
  fs::create_directories(folder);
  std::string old = qp::current_folder();
  qp::set_current_folder(folder.c_str());
  qp::forget_settings_path();
  {
    // The inner block closes the stream at its end, which puts the whole file on disk before
    // load_disallowed_lists reads it.
    std::ofstream ini(folder / "ps.ini");
    ini << "[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n[disallowed-sites]\n";
    std::vector<std::string> s = sites(), w = words();
    for (std::size_t i = 0; i < s.size(); ++i) ini << "site" << i << "=" << s[i] << "\n";
    ini << "[disallowed-words]\n";
    for (std::size_t i = 0; i < w.size(); ++i) ini << "word" << i << "=" << w[i] << "\n";
    ini << "[web-filters]\n";
    const char* groups[] = {"Executable files (*.exe)", "Zip file (*.zip)", "Flash file (*.swf)"};
    for (int i = 0; i < 100; ++i) {
      ini << "filter" << i << "=";
      // Here i is a multiple of 3, so i % 9 is 0, 3 or 6 and the division gives index 0, 1 or 2.
      // For i = 15 that is 6 / 3 = 2, the *.swf group.
      if (i % 3 == 0) ini << "1#0#" << groups[i % 9 / 3] << "#0#\n";
      else if (i % 3 == 1) ini << "1#1#keyword" << i << ", other" << i << "#2#0#0#1-1-1-1-1-1-1#\n";
      else ini << "1#2#10." << i << ".*.*#0#\n";
    }
  }
  qp::load_disallowed_lists();
  qp::HttpSession session;
  session.client_address.address = qp::parse_ipv4("127.0.0.1");
  std::snprintf(session.client_address_text.data(), session.client_address_text.size(), "127.0.0.1");
  const char* url = "127.0.0.1:8080/small.txt";
  for (auto _ : state) {
    benchmark::DoNotOptimize(qp::await_client_name(&session, 0));
    benchmark::DoNotOptimize(qp::allowed_sites_check(&session, "127.0.0.1:8080"));
    benchmark::DoNotOptimize(qp::restriction_check(&session, url));
  }
  // The loaded lists outlive this function, so they are emptied to keep them out of benchmarks
  // that run later.
  qp::replace_disallowed_lists({}, {});
  qp::set_current_folder(old.c_str());
  qp::forget_settings_path();
  fs::remove_all(folder);
}
BENCHMARK(BM_AllChecksOfOneRequest);

void BM_LocalTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qp::local_time());
}
BENCHMARK(BM_LocalTime);

}  // namespace

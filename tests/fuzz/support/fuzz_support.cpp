/*
 * Sets up a process for fuzzing and puts it back in order after each input. LLVMFuzzerInitialize
 * runs once, before the first input, and makes the temporary folder that write_settings later
 * writes into. A harness then starts its service with run_service, takes a circuit from
 * accepted_circuit, feeds it the pieces from blocks and ends with settle. The service and its
 * listener stay up from input to input, while circuits and sessions do not. A broken rule, or a
 * setup step that fails, ends in finding, which does not return.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "http/http_proxy.h"
#include "platform/profile.h"
#include "platform/socket_internal.h"
#include "platform/window.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/service_config.h"
#include "services/service_table.h"

namespace qp::fuzz {
namespace {

std::string& folder() {
  static std::string path;
  return path;
}

void remove_folder() {
  std::error_code ignored;
  if (!folder().empty()) std::filesystem::remove_all(folder(), ignored);
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) finding("cannot write in the harness's folder");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

const std::string& program_folder() { return folder(); }

// The process runs inside this folder, so the full path and plain "ps.ini" name the same file, and
// both are forgotten.
void write_settings(const std::string& text) {
  std::string path = folder() + "/ps.ini";
  write_file(path, text);
  profile_forget(path.c_str());
  profile_forget("ps.ini");
}

// Starts with one block, so n cuts give n + 1 blocks, some perhaps empty: "ab", 0xFF, 0xFF, "c"
// gives "ab", "" and "c".
std::vector<std::string> blocks(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) out.emplace_back();
    else out.back().push_back(static_cast<char>(data[i]));
  }
  return out;
}

void run_service(int slot) {
  ServiceSlot& s = service_table[slot];
  if (s.listener != 0) return;
  s.listener = open_service_listener(0, slot, 0);
  if (s.listener == 0) finding("the service does not start");
}

// The listener is copied from the table, so run_service must have filled it first.
RelayCircuit* accepted_circuit(int slot) {
  RelayCircuit* c = obtain_relay_circuit();
  if (!c) finding("no circuit");
  c->client_socket = kNoClientSocket;
  c->listener = service_table[slot].listener;
  c->connect_state = 1;
  std::snprintf(c->client_address_text.data(), c->client_address_text.size(), "127.0.0.1");
  return c;
}

void settle() {
  pump_messages();
  pump_messages();
  // A close that leaves its record in place (a bug of its own) must not loop here for ever.
  while (RelayCircuit* c = first_circuit()) {
    close_circuit(c);
    if (first_circuit() == c) release_circuit(c);
  }
  while (HttpSession* s = first_session()) {
    close_session(s);
    if (first_session() == s) release_session(s);
  }
}

// std::abort runs no exit handlers, so after a finding the temporary folder stays on disk.
void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

}  // namespace qp::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace qp;
  // In memory where the system offers it: settings writes wait for the disk otherwise.
  std::error_code no_shm;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", no_shm) && access("/dev/shm", W_OK) == 0
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  std::string pattern = (base / "qpfuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on pattern holds the real folder name.
  if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) fuzz::finding("no temporary folder");
  fuzz::folder() = pattern;
  // Registered after folder() has built its string: exit work runs in reverse order, so the path
  // still exists when remove_folder reads it.
  std::atexit(fuzz::remove_folder);
  setenv("QUELLPORT_HOME", pattern.c_str(), 1);
  setenv("QUELLPORT_ADDRESSES", "127.0.0.1", 1);
  std::string hosts = pattern + "/hosts";
  fuzz::write_file(hosts, "");
  setenv("QUELLPORT_HOSTS_FILE", hosts.c_str(), 1);
  forget_settings_path();
  fuzz::write_settings("");
  std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "127.0.0.1");
  std::snprintf(runtime.machine_name.data(), runtime.machine_name.size(), "localhost");
  detail::fail_next_connects(WSAENETUNREACH, INT_MAX);
  return 0;
}

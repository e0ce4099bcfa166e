// What every harness shares. A harness is one file, tests/fuzz/NAME.cpp, that defines
// LLVMFuzzerTestOneInput; its seed corpus is tests/fuzz/corpus/NAME/. Before the first input
// the process gets a program folder of its own and no way out: names resolve only through an
// empty hosts file and every connect fails at once, so no input reaches another program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qp {
struct RelayCircuit;
}

namespace qp::fuzz {

// The temporary program folder (the current folder), removed at exit.
const std::string& program_folder();
// Replaces ps.ini with `text` and makes the next read see it.
void write_settings(const std::string& text);
// The input cut at every 0xFF byte: successive blocks, as a peer's bytes arrive in pieces.
std::vector<std::string> blocks(const std::uint8_t* data, std::size_t size);
// Runs the service of `slot` (its table entry filled by the caller) on a port the system picks
// on 127.0.0.1, once per process: circuits on it then go the way a client's would.
void run_service(int slot);
// A circuit as the service engine makes it for a client accepted on `slot`'s listener, with
// no upstream yet. Its client socket is the number of no socket: what it sends goes nowhere;
// so does what goes to kNoUpstreamSocket.
RelayCircuit* accepted_circuit(int slot);
inline constexpr int kNoClientSocket = 1 << 24;
inline constexpr int kNoUpstreamSocket = (1 << 24) + 1;
// Serves what the input left queued (lookup answers, socket notifications), then closes every
// relay circuit and HTTP session still open, so each input starts from the same state.
void settle();
// Stops the process as a finding: libFuzzer keeps the input.
[[noreturn]] void finding(const char* what);

}  // namespace qp::fuzz

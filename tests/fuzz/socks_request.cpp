// SOCKS requests: the parsers on the raw input, then the input in blocks (cut at 0xFF bytes)
// through a SOCKS circuit's negotiation, as a client's bytes arrive.
#include <cstring>

#include "core/pools.h"
#include "fuzz_support.h"
#include "services/relay_engine.h"
#include "services/service_table.h"
#include "services/socks.h"
#include "services/socks_request.h"

using namespace qp;

namespace {

// Judges r only when the parser reports a whole request. Its length may equal size, with nothing
// after the request, but never be 0.
void check_request(SocksParse p, const SocksRequest& r, std::size_t size) {
  if (p != SocksParse::done) return;
  if (r.length <= 0 || static_cast<std::size_t>(r.length) > size) fuzz::finding("length outside the input");
  if (std::memchr(r.host.data(), 0, r.host.size()) == nullptr) fuzz::finding("host not terminated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    fuzz::write_settings("[ProxyServices]\r\nusesocks=1\r\n");
    service_table[3].socks_flag = 1;
    fuzz::run_service(3);
    return true;
  }();
  (void)ready;
  int n = static_cast<int>(size);
  // One r goes through all three parsers, so each may find in it what the one before left.
  SocksRequest r;
  check_request(parse_socks4_request(data, n, &r), r, size);
  check_request(parse_socks5_request(data, n, &r), r, size);
  int fragment = 0;
  check_request(parse_socks5_udp_header(data, n, &r, &fragment), r, size);
  bool no_auth = false;
  int consumed = 0;
  // A SOCKS5 greeting is a version byte, a count and that many methods, so the shortest takes 2
  // bytes, and 05 01 00 takes 3.
  if (parse_socks5_methods(data, n, &no_auth, &consumed) == SocksParse::done &&
      (consumed < 2 || static_cast<std::size_t>(consumed) > size))
    fuzz::finding("methods outside the input");
  // The answer is not compared with anything; the call only runs this reader over the raw bytes.
  socks_block_holds_password(data, n);

  RelayCircuit* c = fuzz::accepted_circuit(3);
  c->socks_state = SOCKS_NEW;
  std::uint64_t generation = circuit_generation(c);
  for (const std::string& block : fuzz::blocks(data, size)) {
    if (!circuit_alive(c, generation) || (c->socks_state != SOCKS_NEW && c->socks_state != SOCKS5_METHOD_AGREED)) break;
    socks_request(c, block.data(), static_cast<int>(block.size()));
    if (!circuit_alive(c, generation)) break;
    // The byte after the pending ones must be zero. The range tests come first, so the index is
    // used only from 0 to RECEIVE_LIMIT.
    if (c->pending_length < 0 || c->pending_length > RECEIVE_LIMIT || c->pending_buffer[c->pending_length] != 0)
      fuzz::finding("pending buffer out of shape");
    if (std::memchr(c->target_text.data(), 0, c->target_text.size()) == nullptr) fuzz::finding("target not terminated");
  }
  fuzz::settle();
  return 0;
}

// PNA headers: the parser on the raw input, then the input in blocks (cut at 0xFF bytes)
// through a PNA circuit's header, as a player's bytes arrive.
#include <cstring>

#include "core/pools.h"
#include "fuzz_support.h"
#include "services/pna.h"
#include "services/pna_header.h"
#include "services/relay_engine.h"
#include "services/service_table.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    fuzz::write_settings("[ProxyServices]\r\nusepna=1\r\n");
    service_table[3].pna_flag = 1;
    fuzz::run_service(3);
    return true;
  }();
  (void)ready;
  PnaHeader h;
  PnaParse p = parse_pna_header(data, static_cast<int>(size), &h);
  // Checked whatever the parser answered: a header cut short or refused must leave a terminated
  // host too.
  if (std::memchr(h.host.data(), 0, h.host.size()) == nullptr) fuzz::finding("host not terminated");
  // request_start may equal size: the header is whole and no byte follows it.
  if (p == PnaParse::done && (h.request_start < 3 || static_cast<std::size_t>(h.request_start) > size))
    fuzz::finding("request outside the input");

  RelayCircuit* c = fuzz::accepted_circuit(3);
  pna_accept(c);
  std::uint64_t generation = circuit_generation(c);
  // An empty input still gives one empty block, so pna_header also runs with length 0. Blocks are
  // fed only while pna_state stays 1.
  for (const std::string& block : fuzz::blocks(data, size)) {
    if (!circuit_alive(c, generation) || c->pna_state != 1) break;
    pna_header(c, block.data(), static_cast<int>(block.size()));
    // pna_header can end the circuit, so the fields below are read only if the generation taken
    // before the loop still holds.
    if (!circuit_alive(c, generation)) break;
    if (c->pending_length < 0 || c->pending_length > RECEIVE_LIMIT) fuzz::finding("pending length out of range");
    if (std::memchr(c->pna_host.data(), 0, c->pna_host.size()) == nullptr) fuzz::finding("PNA host not terminated");
  }
  fuzz::settle();
  return 0;
}

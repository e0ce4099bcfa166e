// The FTP mapping's readers of the server's replies: the reply reader, a line at a time, and the
// PASV or EPSV reply it rewrites, arriving in blocks cut at 0xFF. The first byte picks which.
#include "core/pools.h"
#include "fuzz_support.h"
#include "services/port_mappings.h"
#include "services/relay_engine.h"
#include "services/service_table.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    ServiceSlot& s = service_table[3];
    s.ftp_flag = 1;
    s.upstream_port = 21;
    std::snprintf(s.upstream_host.data(), s.upstream_host.size(), "127.0.0.9");
    fuzz::run_service(3);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  RelayCircuit* c = fuzz::accepted_circuit(3);
  c->upstream_socket = fuzz::kNoUpstreamSocket;
  c->connect_state = 4;
  c->ftp_mapping_state = data[0] & 1 ? FTP_AWAITING_EPSV : FTP_AWAITING_PASV;
  std::uint64_t generation = circuit_generation(c);
  static RelayCircuit reader;  // the reader alone, as the greeting asks it, each block a line
  reader.reply_code = 0;
  for (const std::string& block : fuzz::blocks(data + 1, size - 1)) {
    const char* text = nullptr;
    int code = ftp_reply_line(&reader, block.data(), static_cast<int>(block.size()), &text);
    if (code < -2 || code > 999 || reader.reply_code < 0 || reader.reply_code > 999 ||
        (code >= 0 && (!text || text < block.data() || text > block.data() + block.size())))
      fuzz::finding("reply code or its text out of range");
    if (!circuit_alive(c, generation)) continue;
    ftp_control_line(c, c->upstream_socket, block.data(), static_cast<int>(block.size()));
  }
  fuzz::settle();
  return 0;
}

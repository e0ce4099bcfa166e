// The FTP mapping's readers of the server's replies: the reply code of the last line, and the
// PASV reply it rewrites, arriving in blocks cut at 0xFF.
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
  RelayCircuit* c = fuzz::accepted_circuit(3);
  c->upstream_socket = fuzz::kNoUpstreamSocket;
  c->connect_state = 4;
  c->ftp_mapping_state = 4;  // the client asked for PASV
  std::uint64_t generation = circuit_generation(c);
  for (const std::string& block : fuzz::blocks(data, size)) {
    if (!circuit_alive(c, generation)) break;
    ftp_control_line(c, c->upstream_socket, block.data(), static_cast<int>(block.size()));
    // The reply code alone, as the greeting's reader asks it, on what is still collected.
    if (circuit_alive(c, generation)) {
      const char* text = nullptr;
      int code = ftp_reply_code(c, &text);
      if (code >= 0 && (code > 999 || !text || text < c->pending_buffer.data() ||
                        text > c->pending_buffer.data() + c->pending_length))
        fuzz::finding("reply code or its text out of range");
    }
  }
  fuzz::settle();
  return 0;
}

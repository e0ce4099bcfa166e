// The FTP mapping's readers of the client's lines: those before the login (USER
// name@host[:port] and what is answered), then the control lines it relays or rewrites (PORT,
// EPRT, PASV, EPSV), arriving in blocks cut at 0xFF. The first byte picks which.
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
  bool first_line = data[0] & 1;
  if (first_line) c->ftp_mapping_state = FTP_AWAITING_USER;
  std::uint64_t generation = circuit_generation(c);
  for (const std::string& block : fuzz::blocks(data + 1, size - 1)) {
    if (!circuit_alive(c, generation)) break;
    if (first_line) {
      // Lines before the login are answered until USER starts it.
      if (c->ftp_mapping_state != FTP_AWAITING_USER) break;
      ftp_user_line(c, block.data(), static_cast<int>(block.size()));
      if (circuit_alive(c, generation) && (c->target_port == 0 || c->target_port < -1 || c->target_port > 65535))
        fuzz::finding("a login port no connection can have");
      continue;
    }
    // Logged in: the server's side is up, and the client's lines are read.
    c->upstream_socket = fuzz::kNoUpstreamSocket;
    c->connect_state = 4;
    if (!ftp_control_relaying(c)) c->ftp_mapping_state = FTP_RELAYING;
    ftp_control_line(c, c->client_socket, block.data(), static_cast<int>(block.size()));
  }
  fuzz::settle();
  return 0;
}

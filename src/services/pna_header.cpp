// PNA header records, read from the first byte each time: a record is acted on only once all
// of it has arrived, and no value is read from past the record's own length.
#include "services/pna_header.h"

#include <cstring>

namespace qp {

namespace {

std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Bytes of the value the opcode needs at least; -1 for an unknown opcode.
int value_needed(int opcode) {
  switch (opcode) {
    case 0: return 0;
    case 1: return 1;  // not used
    case 2: return 0;  // the host, L - 1 bytes
    case 3: return 2;  // the port
    case 4: return 2;  // where the player's UDP port stands in the request
    case 5: return 1;  // TCP only
    case 6: return 0;  // not used, L - 1 bytes
    default: return -1;
  }
}

}  // namespace

PnaParse parse_pna_header(const unsigned char* d, int length, PnaHeader* h) {
  *h = PnaHeader{};
  int at = 0;
  while (length - at >= 2) {
    int record = read16(d + at);
    if (length - at - 2 < record) return PnaParse::need_more;
    if (record < 1) return PnaParse::bad_opcode;
    const unsigned char* op = d + at + 2;
    int value_length = record - 1;
    int needed = value_needed(op[0]);
    if (needed < 0 || value_length < needed) return PnaParse::bad_opcode;
    const unsigned char* value = op + 1;
    switch (op[0]) {
      case 0:
        h->request_start = at + 3;
        return PnaParse::done;
      case 2:
        if (value_length > PNA_HOST_LIMIT) return PnaParse::bad;
        std::memcpy(h->host.data(), value, static_cast<std::size_t>(value_length));
        h->host[static_cast<std::size_t>(value_length)] = 0;
        break;
      case 3: h->port = read16(value); break;
      case 4: h->udp_port_position = read16(value); break;
      case 5: h->tcp_only = value[0] != 0; break;
      default: break;
    }
    at += 2 + record;
  }
  return PnaParse::need_more;
}

}  // namespace qp

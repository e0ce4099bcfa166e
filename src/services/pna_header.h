// The header a PNA player sends before its request: records of a 2-byte length L (of opcode
// and value), an opcode and a value. Nothing here touches a socket, so the tests and the fuzz
// harness call it on any buffer.
#pragma once
#include <array>
#include <cstdint>

namespace qp {

inline constexpr int PNA_HOST_LIMIT = 255;

enum class PnaParse {
  need_more,   // the records so far are whole and no end record yet, or one is cut
  done,        // the end record: the request starts at `request_start`
  bad_opcode,  // an unknown opcode, or a record too short for its value
  bad,         // a host longer than PNA_HOST_LIMIT
};

struct PnaHeader {
  std::array<char, PNA_HOST_LIMIT + 1> host{};
  int port = 0;
  int udp_port_position = -1;  // -1: the header names none
  int tcp_only = 0;
  int request_start = 0;
};

PnaParse parse_pna_header(const unsigned char* data, int length, PnaHeader* header);

}  // namespace qp

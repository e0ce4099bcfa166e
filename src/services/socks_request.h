// Reading SOCKS messages from the bytes a client has sent so far. Nothing here touches a
// socket or a circuit, so the tests and the fuzz harness call it on any buffer.
#pragma once
#include <array>
#include <cstdint>

namespace qp {

// A version 4 user id (and a version 4a host name) longer than this is no request.
inline constexpr int SOCKS4_FIELD_LIMIT = 255;
// A domain name is one length byte long at most.
inline constexpr int SOCKS_NAME_LIMIT = 255;

enum class SocksParse {
  need_more,       // what has arrived is a correct start; wait for more
  done,            // a whole message; `length` bytes of it
  bad,             // no message of this kind starts here
  bad_address,     // version 5: an address type other than 1, 3 and 4
};

inline constexpr int SOCKS_ATYP_IPV4 = 1;
inline constexpr int SOCKS_ATYP_DOMAIN = 3;
inline constexpr int SOCKS_ATYP_IPV6 = 4;

struct SocksRequest {
  int version = 0;       // 4 or 5
  int command = 0;       // version 4 CD or version 5 CMD
  int address_type = 0;  // SOCKS_ATYP_*; a version 4a request names a domain
  std::uint32_t address = 0;          // IPv4, network order (version 4: DSTIP as sent)
  std::array<unsigned char, 16> ipv6{};
  std::uint16_t port = 0;             // host order
  std::array<char, SOCKS_NAME_LIMIT + 1> host{};  // the domain name, zero-terminated
  int length = 0;        // bytes the message took
};

// VN 4, CD, DSTPORT, DSTIP, user id, 0; with DSTIP 0.0.0.x (x not 0) a host name and a 0
// follow (version 4a).
SocksParse parse_socks4_request(const unsigned char* data, int length, SocksRequest* out);
// VER 5, NMETHODS, METHODS. *no_auth: method 0 is among those offered.
SocksParse parse_socks5_methods(const unsigned char* data, int length, bool* no_auth, int* consumed);
// VER 5, CMD, RSV, ATYP, address, port. A domain name holding a zero byte is bad.
SocksParse parse_socks5_request(const unsigned char* data, int length, SocksRequest* out);
// The header of a datagram of a UDP association: RSV (2) 0, FRAG, ATYP, address, port. The
// payload starts at out->length. *fragment gets FRAG; RSV not 0 is bad.
SocksParse parse_socks5_udp_header(const unsigned char* data, int length, SocksRequest* out, int* fragment);

// Whether a block a client sent in SOCKS state 1 holds a version 5 user name and password
// (RFC 1929, version 1), alone or behind a method request that did not offer method 0: such a
// block is kept out of the trace.
bool socks_block_holds_password(const unsigned char* data, int length);

}  // namespace qp

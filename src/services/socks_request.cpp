// SOCKS wire formats (RFC 1928 and the version 4 and 4a requests). Every read is checked
// against the length first: a message that has not all arrived is "need more", never a read
// past the bytes given.
#include "services/socks_request.h"

#include <cstring>

namespace qp {

namespace {

std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t read_address(const unsigned char* p) {
  std::uint32_t a;
  std::memcpy(&a, p, 4);  // already in network order
  return a;
}

// The address and port that follow an ATYP at `at` (the version 5 request and the datagram
// header share them). Fills out and sets out->length to the end of the port.
SocksParse read_address_and_port(const unsigned char* data, int length, int at, SocksRequest* out) {
  if (length < at + 1) return SocksParse::need_more;
  int atyp = data[at];
  int address_length;
  int start = at + 1;
  if (atyp == SOCKS_ATYP_IPV4) {
    address_length = 4;
  } else if (atyp == SOCKS_ATYP_IPV6) {
    address_length = 16;
  } else if (atyp == SOCKS_ATYP_DOMAIN) {
    if (length < at + 2) return SocksParse::need_more;
    address_length = data[at + 1];
    start = at + 2;
  } else {
    return SocksParse::bad_address;
  }
  int end = start + address_length + 2;
  if (length < end) return SocksParse::need_more;
  out->address_type = atyp;
  if (atyp == SOCKS_ATYP_IPV4) {
    out->address = read_address(data + start);
  } else if (atyp == SOCKS_ATYP_IPV6) {
    std::memcpy(out->ipv6.data(), data + start, 16);
  } else {
    // A zero byte would cut the name short: the host looked up would not be the one asked for.
    if (std::memchr(data + start, 0, static_cast<std::size_t>(address_length))) return SocksParse::bad;
    std::memcpy(out->host.data(), data + start, static_cast<std::size_t>(address_length));
    out->host[static_cast<std::size_t>(address_length)] = 0;
  }
  out->port = read16(data + start + address_length);
  out->length = end;
  return SocksParse::done;
}

// The end of a zero-terminated field starting at `from`: the index of its zero byte, -1 when
// it has not arrived yet, -2 when it runs past `limit` characters.
int field_end(const unsigned char* data, int length, int from, int limit) {
  int last = from + limit;  // the zero byte may stand here at the latest
  for (int i = from; i < length; ++i) {
    if (data[i] == 0) return i;
    if (i >= last) return -2;
  }
  return length > last ? -2 : -1;
}

}  // namespace

SocksParse parse_socks4_request(const unsigned char* data, int length, SocksRequest* out) {
  *out = SocksRequest{};
  if (length < 1) return SocksParse::need_more;
  if (data[0] != 4) return SocksParse::bad;
  if (length < 8) return SocksParse::need_more;
  out->version = 4;
  out->command = data[1];
  out->port = read16(data + 2);
  out->address = read_address(data + 4);
  out->address_type = SOCKS_ATYP_IPV4;
  int user_end = field_end(data, length, 8, SOCKS4_FIELD_LIMIT);
  if (user_end == -2) return SocksParse::bad;
  if (user_end < 0) return SocksParse::need_more;
  out->length = user_end + 1;
  // Version 4a: DSTIP 0.0.0.x with x not 0 asks the proxy to resolve the name that follows.
  const unsigned char* ip = data + 4;
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
    int host_end = field_end(data, length, user_end + 1, SOCKS4_FIELD_LIMIT);
    if (host_end == -2) return SocksParse::bad;
    if (host_end < 0) return SocksParse::need_more;
    int n = host_end - (user_end + 1);
    if (n == 0) return SocksParse::bad;
    std::memcpy(out->host.data(), data + user_end + 1, static_cast<std::size_t>(n));
    out->host[static_cast<std::size_t>(n)] = 0;
    out->address_type = SOCKS_ATYP_DOMAIN;
    out->length = host_end + 1;
  }
  return SocksParse::done;
}

SocksParse parse_socks5_methods(const unsigned char* data, int length, bool* no_auth, int* consumed) {
  *no_auth = false;
  *consumed = 0;
  if (length < 1) return SocksParse::need_more;
  if (data[0] != 5) return SocksParse::bad;
  if (length < 2) return SocksParse::need_more;
  int count = data[1];
  if (length < 2 + count) return SocksParse::need_more;
  for (int i = 0; i < count; ++i)
    if (data[2 + i] == 0) *no_auth = true;
  *consumed = 2 + count;
  return SocksParse::done;
}

SocksParse parse_socks5_request(const unsigned char* data, int length, SocksRequest* out) {
  *out = SocksRequest{};
  if (length < 1) return SocksParse::need_more;
  if (data[0] != 5) return SocksParse::bad;
  if (length < 4) return SocksParse::need_more;
  out->version = 5;
  out->command = data[1];
  return read_address_and_port(data, length, 3, out);
}

SocksParse parse_socks5_udp_header(const unsigned char* data, int length, SocksRequest* out, int* fragment) {
  *out = SocksRequest{};
  *fragment = 0;
  if (length < 4) return SocksParse::need_more;
  if (data[0] != 0 || data[1] != 0) return SocksParse::bad;
  *fragment = data[2];
  out->version = 5;
  return read_address_and_port(data, length, 3, out);
}

bool socks_block_holds_password(const unsigned char* data, int length) {
  bool no_auth = false;
  int consumed = 0;
  if (parse_socks5_methods(data, length, &no_auth, &consumed) == SocksParse::done) {
    if (no_auth) return false;  // the request follows, not a password
    data += consumed;
    length -= consumed;
  }
  return length > 0 && data[0] == 1;
}

}  // namespace qp

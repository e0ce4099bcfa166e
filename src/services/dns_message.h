// Reading DNS messages as far as the proxy needs: the question of a query, whether an answer
// answers a query, and the answer the proxy gives for its own name. Nothing here touches a
// socket, so the tests and the fuzz harness call it on any buffer.
#pragma once
#include <cstdint>

namespace qp {

inline constexpr int DNS_HEADER_LENGTH = 12;
// A name on the wire is at most this long, its length bytes and final zero included.
inline constexpr int DNS_WIRE_NAME_LIMIT = 255;
// The text of a queried name is built in a buffer of this size.
inline constexpr int DNS_NAME_TEXT_SIZE = 512;
// The own-name answer is never longer than this.
inline constexpr int DNS_OWN_ANSWER_LIMIT = DNS_HEADER_LENGTH + 2 * DNS_WIRE_NAME_LIMIT + 4 + 14;

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_ANY = 255;

struct DnsQuestion {
  int name_end = 0;        // offset just past the name
  int end = 0;             // offset just past its type and class
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
  bool compressed = false; // the name ends in a pointer (which is not followed)
};

// The first question, from offset 12. `text` gets the name with its labels joined by "."
// (cut to fit, always zero-terminated; empty for a compressed name). False when no whole
// question lies inside the message.
bool read_dns_question(const unsigned char* message, int length, DnsQuestion* question, char* text, int text_size);
// Whether `answer` answers `query`: a response with the query's identifier and its question
// (name compared without regard to case, type and class exactly). Whatever follows the
// question, additional records included, plays no part.
bool dns_answer_matches(const unsigned char* query, int query_length, const unsigned char* answer, int answer_length);
// "quellport" or "quellport.", in any case.
bool is_own_name(const char* text);
// The answer to a query for the own name: the question echoed, an A record with `address`
// (network order) and a time to live of 15 seconds for types A and ANY, no record for any
// other type, the recursion-desired bit copied and recursion available. Its length, 0 when the query has no question.
int build_own_name_answer(const unsigned char* query, int length, std::uint32_t address, unsigned char* out,
                          int out_size);

}  // namespace qp

// DNS messages (RFC 1035) as the proxy reads them. A name is walked label by label inside the
// message's bounds; a compression pointer ends it without being followed, so no pointer can
// lead out of the message or round in a loop.
#include "services/dns_message.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace qp {

namespace {

std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

}  // namespace

bool read_dns_question(const unsigned char* m, int length, DnsQuestion* q, char* text, int text_size) {
  *q = DnsQuestion{};
  int t = 0;
  if (text_size > 0) text[0] = 0;
  int at = DNS_HEADER_LENGTH;
  for (;;) {
    if (at >= length) return false;
    int label = m[at];
    if (label == 0) {
      ++at;
      break;
    }
    if ((label & 0xC0) == 0xC0) {  // a pointer: the name ends here
      if (at + 2 > length) return false;
      q->compressed = true;
      at += 2;
      break;
    }
    if (label > 63) return false;  // the reserved label types
    if (at + 1 + label > length || at + 1 + label - DNS_HEADER_LENGTH >= DNS_WIRE_NAME_LIMIT) return false;
    if (t > 0 && t < text_size - 1) text[t++] = '.';
    for (int i = 0; i < label && t < text_size - 1; ++i) text[t++] = static_cast<char>(m[at + 1 + i]);
    if (text_size > 0) text[t] = 0;
    at += 1 + label;
  }
  if (at + 4 > length) return false;
  if (q->compressed && text_size > 0) text[0] = 0;
  q->name_end = at;
  q->type = read16(m + at);
  q->qclass = read16(m + at + 2);
  q->end = at + 4;
  return true;
}

bool dns_answer_matches(const unsigned char* query, int query_length, const unsigned char* answer, int answer_length) {
  if (query_length < DNS_HEADER_LENGTH || answer_length < DNS_HEADER_LENGTH) return false;
  if (query[0] != answer[0] || query[1] != answer[1] || !(answer[2] & 0x80)) return false;
  DnsQuestion asked, answered;
  char unused[1];
  if (!read_dns_question(query, query_length, &asked, unused, 1) ||
      !read_dns_question(answer, answer_length, &answered, unused, 1))
    return false;
  if (asked.end != answered.end || asked.type != answered.type || asked.qclass != answered.qclass) return false;
  // Length bytes are below 64 and so never letters: a byte-wise compare without case is exact
  // for them and ignores the case of the names.
  for (int i = DNS_HEADER_LENGTH; i < asked.name_end; ++i)
    if (std::tolower(query[i]) != std::tolower(answer[i])) return false;
  return true;
}

bool is_own_name(const char* text) { return strcasecmp(text, "quellport") == 0 || strcasecmp(text, "quellport.") == 0; }

int build_own_name_answer(const unsigned char* query, int length, std::uint32_t address, unsigned char* out,
                          int out_size) {
  DnsQuestion q;
  char unused[1];
  if (!read_dns_question(query, length, &q, unused, 1) || q.compressed) return 0;
  int name_length = q.name_end - DNS_HEADER_LENGTH;
  bool answered = q.type == DNS_TYPE_A || q.type == DNS_TYPE_ANY;
  int total = DNS_HEADER_LENGTH + name_length + 4 + (answered ? name_length + 14 : 0);
  if (total > out_size) return 0;
  unsigned char* p = out;
  p[0] = query[0];
  p[1] = query[1];
  p[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));  // a response; recursion desired as asked
  p[3] = 0x80;  // recursion available (the proxy forwards every other name), no error
  put16(p + 4, 1);
  put16(p + 6, answered ? 1 : 0);
  put16(p + 8, 0);
  put16(p + 10, 0);
  p += DNS_HEADER_LENGTH;
  std::memcpy(p, query + DNS_HEADER_LENGTH, static_cast<std::size_t>(name_length + 4));  // the question
  p += name_length + 4;
  if (answered) {
    std::memcpy(p, query + DNS_HEADER_LENGTH, static_cast<std::size_t>(name_length));
    p += name_length;
    put16(p, DNS_TYPE_A);
    put16(p + 2, 1);  // IN
    put16(p + 4, 0);
    put16(p + 6, 15);  // time to live
    put16(p + 8, 4);
    std::memcpy(p + 10, &address, 4);
    p += 14;
  }
  return static_cast<int>(p - out);
}

}  // namespace qp

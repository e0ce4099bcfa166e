// DNS messages: the question reader, the answer matcher (the input cut in two as a query and
// its answer, and against itself) and the own-name answer, which must answer what it was built for.
#include <cstring>

#include "fuzz_support.h"
#include "services/dns_message.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int n = static_cast<int>(size);
  DnsQuestion q;
  char text[DNS_NAME_TEXT_SIZE];
  if (read_dns_question(data, n, &q, text, sizeof text)) {
    if (q.name_end <= DNS_HEADER_LENGTH || q.end != q.name_end + 4 || q.end > n) fuzz::finding("question outside");
    if (std::memchr(text, 0, sizeof text) == nullptr) fuzz::finding("name not terminated");
  }
  char small[4];
  read_dns_question(data, n, &q, small, sizeof small);
  if (std::memchr(small, 0, sizeof small) == nullptr) fuzz::finding("short name not terminated");

  int half = n / 2;
  if (dns_answer_matches(data, half, data + half, n - half) && (data[0] != data[half] || data[1] != data[half + 1]))
    fuzz::finding("matched another identifier");
  dns_answer_matches(data, n, data, n);

  unsigned char answer[DNS_OWN_ANSWER_LIMIT];
  int length = build_own_name_answer(data, n, 0x0100007F, answer, sizeof answer);
  if (length < 0 || length > static_cast<int>(sizeof answer)) fuzz::finding("answer length out of range");
  if (length > 0 && !dns_answer_matches(data, n, answer, length)) fuzz::finding("own answer does not match its query");
  return 0;
}

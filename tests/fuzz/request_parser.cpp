// The browser's request as it arrives in blocks (cut at 0xFF), collected by the request parser
// of a fresh session, and the Content-Length reader on the whole text.
#include <cstring>
#include <memory>

#include "core/pools.h"
#include "fuzz_support.h"
#include "http/request_parser.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto slots = std::make_unique<TokenSlots>();
  std::string whole(reinterpret_cast<const char*>(data), size);
  long length = content_length_of(whole.c_str());
  if (length < 0) fuzz::finding("negative Content-Length");

  HttpSession* s = obtain_session();
  s->client_socket = 1 << 24;  // no such socket: a page for the browser goes nowhere
  for (const std::string& block : fuzz::blocks(data, size)) {
    std::string bytes = block;
    bytes.push_back('\0');  // the parser's room for one byte after the data
    int collected = 0;
    int id = parse_request(*slots, s, bytes.data(), static_cast<int>(block.size()), &collected);
    if (id < REQUEST_INCOMPLETE || id > METHOD_CONNECT) fuzz::finding("method id out of range");
    if (collected < 0 || static_cast<std::size_t>(collected) >= REQUEST_BUFFER) fuzz::finding("collected past the text");
    for (const auto& slot : *slots)
      if (std::memchr(slot.data(), '\0', slot.size()) == nullptr) fuzz::finding("token slot not terminated");
    if (id != REQUEST_INCOMPLETE || !s->in_use) break;
  }
  fuzz::settle();
  return 0;
}

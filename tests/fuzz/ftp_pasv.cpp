// The numbers of a 227 reply: whatever is read is an address and a port that PORT's argument
// writes back and that read the same again.
#include <string>
#include <string_view>

#include "content/ftp_reply.h"
#include "fuzz_support.h"
#include "platform/socket.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  if (!read_pasv_numbers(text, &address, &port)) return 0;
  if (port == 0) fuzz::finding("port 0 accepted");
  std::string again = "(" + port_argument(address, port) + ")";
  std::uint32_t address2 = 0;
  std::uint16_t port2 = 0;
  if (!read_pasv_numbers(again, &address2, &port2) || address2 != address || port2 != port)
    fuzz::finding("the numbers do not read back");
  return 0;
}

// The FTP gateway's reply reader on whatever a server sends: the first whole reply, taken
// reply by reply as the gateway does, each one read the same again on its own bytes.
#include <string_view>

#include "content/ftp_reply.h"
#include "fuzz_support.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    FtpReply r = read_ftp_reply(rest);
    if (r.code == FTP_REPLY_INCOMPLETE) {
      if (r.length != 0) fuzz::finding("an incomplete reply takes bytes");
      break;
    }
    if (r.length == 0 || r.length > rest.size()) fuzz::finding("reply length out of range");
    if (rest[r.length - 1] != '\n') fuzz::finding("a reply that does not end at a line end");
    if (r.code != FTP_NOT_A_REPLY && (r.code < 0 || r.code > 999)) fuzz::finding("code out of range");
    if (r.text.data() < rest.data() || r.text.data() + r.text.size() > rest.data() + r.length)
      fuzz::finding("reply text outside the reply");
    FtpReply again = read_ftp_reply(rest.substr(0, r.length));
    if (again.code != r.code || again.length != r.length) fuzz::finding("the reply alone reads otherwise");
    if (read_ftp_reply(rest.substr(0, r.length - 1)).code != FTP_REPLY_INCOMPLETE)
      fuzz::finding("a reply complete before its last byte");
    read_size_reply(r.code, r.text);
    rest.remove_prefix(r.length);
  }
  return 0;
}

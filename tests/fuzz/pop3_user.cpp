// The POP3 client's first line (USER and the mailbox name) on a POP3 service with a mailbox
// list, followed to the mailbox server's connect.
#include <cstring>

#include "core/pools.h"
#include "fuzz_support.h"
#include "services/mail_news.h"
#include "services/service_table.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    fuzz::write_settings("[pop3]\r\nuse=1\r\nlocport=110\r\ngwuser0=alice\r\ngateway0=127.0.0.5\r\ngwport0=1110\r\n"
                         "gwuser1=bob@example.net\r\ngateway1=mail.example.net\r\n");
    fuzz::run_service(1);
    return true;
  }();
  (void)ready;
  RelayCircuit* c = fuzz::accepted_circuit(1);
  c->pop3_state = 1;
  pop3_user_line(c, reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (c->in_use) {
    if (std::memchr(c->pop3_user.data(), '\0', c->pop3_user.size()) == nullptr) fuzz::finding("user not terminated");
    if (std::memchr(c->mailbox_server.data(), '\0', c->mailbox_server.size()) == nullptr)
      fuzz::finding("mailbox server not terminated");
  }
  fuzz::settle();
  return 0;
}

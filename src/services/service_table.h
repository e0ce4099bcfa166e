// The service table: 103 positional slots, one per service of the engine.
// Slot 0 SMTP, 1 POP3, 2 NNTP, 3 + n user-defined service n, then SOCKS, DNS, PNA and SLP.
#pragma once
#include <array>

#include "platform/socket.h"
#include "platform/window.h"

namespace qp {

inline constexpr int SERVICE_SLOTS = 103;

struct ServiceSlot {
  Socket listener = 0;   // 0 when the service is not running
  int local_port = 0;
  int upstream_port = 0;
  int ftp_flag = 0;
  int socks_flag = 0;
  int dns_flag = 0;
  int pna_flag = 0;
  int slp_flag = 0;
  std::array<char, 128> upstream_host{};  // up to 127 characters
};

extern std::array<ServiceSlot, SERVICE_SLOTS> service_table;
// The service window (class SOCK_WIND), 0 when it does not exist.
extern Hwnd service_window;

// The slot whose listener is `listener`, or -1.
int slot_of_listener(Socket listener);

// Start-up's call; 1 when at least one of SMTP, POP3, NNTP or a user-defined service started.
int start_all_services();

}  // namespace qp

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

// Distinct clients of the circuits a Connections in use row counts, by their listener's slot:
// 2 FTP, 3 SOCKS, 4 PNA, 5 SMTP, 6 POP3, 7 NNTP, 8 TCP. A circuit whose listener is in no slot
// ends the count with 0.
int count_distinct_clients_of_row_kind(int row_kind);

// Start-up's call; 1 when at least one of SMTP, POP3, NNTP or a user-defined service started.
int start_all_services();

}  // namespace qp

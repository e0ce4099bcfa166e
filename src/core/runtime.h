// Process-wide values that start-up sets and the rest of the engine reads.
#pragma once
#include <array>
#include <cstddef>

#include "platform/window.h"

namespace qp {

struct Runtime {
  int startup_flag = 0;            // 1 until all services have been started
  int started_hidden = 0;          // the command line carried arguments
  int web_port = 80;               // [ProxyServices] "web", read at start-up
  std::array<char, 32> machine_address{};
  std::array<char, 260> machine_name{};
  Hwnd hidden_main_window = 0;
  Hwnd main_window = 0;
  int open_http_sessions = 0;
};

extern Runtime runtime;

inline constexpr unsigned MSG_TRAY = 2022;  // WM_USER + 998

// Picks the address the listeners bind to. Mode 0 asks only when it cannot
// decide, mode 1 always lets the user pick. 1 when an address was chosen.
int choose_machine_address(int mode, char* address, std::size_t address_size, char* name,
                           std::size_t name_size);

}  // namespace qp

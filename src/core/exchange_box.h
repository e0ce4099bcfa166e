// The exchange box: the main window's hidden single-line edit (control 1177) through which the
// dialler and the dial-up helper pass texts. It is a window of its own, so the helper writes
// it by handle (WM_SETTEXT over the local IPC) and the dialler reads it with window_text().
#pragma once
#include <cstdint>

#include "platform/window.h"

namespace qp {

inline constexpr int EXCHANGE_BOX_ID = 1177;

// Creates the box as a child of the main window (0 on failure). One box at a time: a second
// call replaces the remembered handle.
Hwnd create_exchange_box(Hwnd main_window);
// The box, or 0 while there is no main window.
Hwnd exchange_box();

// Counts every text change, so a view mirroring the box knows when to look again.
std::uint64_t exchange_box_revision();
using ExchangeBoxObserver = void (*)(void* context);
void set_exchange_box_observer(ExchangeBoxObserver observer, void* context);

}  // namespace qp

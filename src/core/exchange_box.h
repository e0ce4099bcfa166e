// The exchange box: the main window's hidden single-line edit (control 1177) through which the
// dialler and the dial-up helper pass texts. It is a window of its own, so the helper writes
// it by handle (WM_SETTEXT over the local IPC, landing while the dialler pumps messages) and
// the dialler reads it back; the main window may show it, nobody edits it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/window.h"

namespace qp {

inline constexpr int EXCHANGE_BOX_ID = 1177;

// Creates the box as a child of the main window (0 on failure). One box at a time: a second
// call replaces the remembered handle.
Hwnd create_exchange_box(Hwnd main_window);
// The box, made on first use (again if it was destroyed with its owner): a child of the main
// window when one exists, else top-level. 0 when it cannot be made.
Hwnd exchange_box();
// The box if it exists now, without making one.
Hwnd existing_exchange_box();
void set_exchange_text(const char* text);
// At most `limit` characters of the box's text.
std::string exchange_text(std::size_t limit = 1024);

// Counts every text change, so a view mirroring the box knows when to look again.
std::uint64_t exchange_box_revision();
using ExchangeBoxObserver = void (*)(void* context);
void set_exchange_box_observer(ExchangeBoxObserver observer, void* context);

}  // namespace qp

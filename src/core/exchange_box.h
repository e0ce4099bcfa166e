// The exchange box: the one-line text the dialler shares with the dial-up helper. It is a
// window of its own, so the helper's WM_SETTEXT, arriving over the IPC while the dialler pumps
// messages, lands in it; the main window may show it, nobody edits it.
#pragma once
#include <cstddef>
#include <string>

#include "platform/window.h"

namespace qp {

// The box's window, made on first use (again if it was destroyed with its owner). 0 when it
// cannot be made.
Hwnd exchange_box();
void set_exchange_text(const char* text);
// At most `limit` characters of the box's text.
std::string exchange_text(std::size_t limit = 1024);

}  // namespace qp

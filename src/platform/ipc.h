// Windows of other programs, over a small local IPC. A published window is a Unix-domain
// socket named after its class and title in the user's runtime folder; find_window() and
// top_level_windows() see them, send_message() to one is a request answered by a result, and
// post_message() to one is a one-way request. WM_SETTEXT and CB_ADDSTRING carry their text.
#pragma once
#include <string>

#include "platform/window.h"

namespace qp {

// Makes a top-level window of this program reachable by other programs. False on failure.
bool publish_window(Hwnd window);
void unpublish_window(Hwnd window);
// True while the window's socket file is still the one it published: nobody removed the
// runtime folder or replaced the name. A window nobody can reach any more reads false.
bool still_published(Hwnd window);
// The runtime folder holding the sockets ($XDG_RUNTIME_DIR/quellport, or /tmp/quellport-UID).
std::string ipc_folder();
// Inside a procedure called for another program's message: a handle for the window that
// program knows as `peer_handle` (a window number it passed in wParam or lParam); messages sent
// to it travel back over the same connection. 0 outside such a call.
Hwnd peer_window(WParam peer_handle);
// How long a send to another program's window waits for its answer (default 10,000 ms);
// past it the send returns 0 with WSAETIMEDOUT.
void set_remote_send_timeout(unsigned ms);
// True when the handle stands for another program's window.
bool is_remote_window(Hwnd window);

}  // namespace qp

// The HTTP proxy's entry points that start-up and the exit steps use.
#pragma once
#include "platform/window.h"

namespace qp {

// 0 started, -1 failed (the reason is already shown or logged); 1 while the HTTP proxy is not
// built into this program (start-up goes on without it).
int start_http_proxy();
// Destroys the HTTP listener window (closing the listening socket) and unregisters its class.
void destroy_http_listener();
// The HTTP listener window (class WEBsrvClass), 0 when it does not exist.
extern Hwnd http_listener_window;

}  // namespace qp

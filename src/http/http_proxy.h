// The HTTP proxy's entry points used outside the HTTP side: start-up and the exit steps, and
// the dialler, which resumes or fails sessions waiting for the line.
#pragma once
#include "platform/window.h"

namespace qp {

struct HttpSession;

// 0 started, -1 failed (the reason is already shown or logged); 1 while the HTTP proxy is not
// built into this program (start-up goes on without it).
int start_http_proxy();
// Destroys the HTTP listener window (closing the listening socket) and unregisters its class.
void destroy_http_listener();
// The HTTP listener window (class WEBsrvClass), 0 when it does not exist.
extern Hwnd http_listener_window;

// The outbound fetch: with a host, starts the request in protocol state 0; with nullptr,
// continues from the session's protocol state.
void fetch(HttpSession* session, const char* host, int port);
// Closes a session; may be called several times for one session.
void close_session(HttpSession* session);
// The FTP gateway, restarted from its first state for a resumed session (host nullptr continues).
void ftp_gateway(HttpSession* session, const char* host, int port);

}  // namespace qp

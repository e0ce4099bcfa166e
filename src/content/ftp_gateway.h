// The FTP gateway's entries for the HTTP listener besides ftp_gateway() (http/http_proxy.h):
// the events of the gateway's sockets that the listener hands over as they come.
#pragma once

namespace qp {

struct HttpSession;

// The passive data connection's connect completed; `error` 0 or the Windows Sockets error.
void ftp_data_connected(HttpSession* session, int error);
// A connection waits on the active-mode listening data socket.
void ftp_data_accept(HttpSession* session);
// The data connection closed.
void ftp_data_closed(HttpSession* session);
// The control connection closed (after the listener's retries of a connect that failed).
void ftp_control_closed(HttpSession* session);

}  // namespace qp

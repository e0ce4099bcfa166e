// The HTTP listener window and the session bookkeeping shared by the HTTP side's files.
#pragma once
#include <cstddef>

#include "platform/socket.h"
#include "platform/window.h"

namespace qp {

struct HttpSession;

// Messages of the HTTP listener window.
inline constexpr unsigned MSG_HTTP_SOCKET = 2023;        // every HTTP-side socket's events
inline constexpr unsigned MSG_BROWSER_FLUSH = 2018;      // the browser can take held data
inline constexpr unsigned MSG_SERVER_FLUSH = 2019;       // the server can take held data
inline constexpr unsigned MSG_FILE_SEND = 2020;          // send the next blocks of the serve file
inline constexpr unsigned MSG_FTP_FLUSH = 2021;          // the browser can take held FTP data
inline constexpr unsigned MSG_HTTP_LOOKUP = 1025;        // a session's host lookup answered

inline constexpr const char* HTTP_LISTENER_CLASS = "WEBsrvClass";
inline constexpr int HTTP_BACKLOG = 500;
// The largest read from a browser; the buffer keeps one more byte for the parser's zero.
inline constexpr int BROWSER_READ = 32767;
inline constexpr int NEXT_REQUEST_READ = 32768;

LResult http_listener_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam);

// The shared receive buffer (NEXT_REQUEST_READ + 1 bytes), reused by every read from a browser.
char* http_receive_buffer();

// The open socket count of the HTTP side, shown in the trace only.
int http_open_socket_count();
void count_socket(Socket socket);                 // "Got socket %d total %d"
// True when `address` is where this program's web port listens: a request sent there comes
// back as a new one (an upstream proxy set to this machine's own web port).
bool is_own_web_port(const SockAddr4& address);
void close_counted_socket(Socket socket);         // "Closed socket %d total %d"
// Closes the session's server socket with the given trace ("closed %d pop"), leaving -1.
void close_server_socket(HttpSession* session, const char* trace_format);

// A request dispatched anew from its first byte (a session that waited for its client's
// name); one still incomplete is collected with the browser readable. (In dispatch.cpp.)
void dispatch_next_request(HttpSession* session, const char* bytes, int count);
// A close of `socket`, from the socket message or any flush or file-send message; `error` is
// the notification's (a reset).
void socket_close_event(Hwnd window, Socket socket, int error);
// Case-insensitive prefix test of a block of `count` bytes.
bool begins_with_nocase(const char* bytes, int count, const char* prefix);

}  // namespace qp

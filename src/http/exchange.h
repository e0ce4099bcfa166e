// One exchange at a time on a browser's connection: reading the browser (a request's head, its
// body, a tunnel's bytes), registering both sockets for what the session waits for, the
// browser's close, and what follows a complete reply.
#pragma once

namespace qp {

struct HttpSession;

// Registers the browser's and the server's socket for what the session waits for now. Every
// step that changes what a session waits for ends here, so neither side is left unread.
void arm_session(HttpSession* session);

// The browser's socket is readable.
void read_browser(HttpSession* session);
// The browser closed its sending side (error 0) or reset the connection.
void browser_closed(HttpSession* session, int error);

// The reply is complete and delivered: the session ends, or waits for the browser's next
// request, keeping the server connection when it can carry one.
void exchange_over(HttpSession* session);

// The server ended or spoke while no request of this exchange was on its connection (a kept
// connection between requests): the connection goes, and with it a session that has nothing
// else in progress.
void idle_server_ended(HttpSession* session);

// Reads and drops what the browser has sent that no one will read (the rest of a refused
// request), so that the close which follows a page ends the connection in order instead of
// resetting it, which can lose the page on its way.
void discard_browser_bytes(HttpSession* session);

// The request buffers go back (core/buffers.h) when nothing is held in them and no request
// may be sent again: between exchanges, and in a tunnel whenever its held bytes have gone.
void give_back_request_room(HttpSession* session);

// Sends browser bytes on the server socket; what it does not take is held for the server
// flush. False when the session has stopped (blocked, or closed on an error).
bool send_to_server(HttpSession* session, const char* data, int length);

}  // namespace qp

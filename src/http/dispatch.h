// Request dispatch: what happens to a browser's request once its head is complete. Every
// request on a connection, whatever its method, comes here on its own and in turn: the next
// is read only once the reply to the one before is complete (http/framing.h).
#pragma once

namespace qp {

struct HttpSession;

// `bytes` (count of them, none allowed) are the next bytes of the request head, none past its
// empty line. 0 when the session still waits for the rest of the head; 1 otherwise (sent on
// its way, answered, refused or closed).
int dispatch_request(HttpSession* session, const char* bytes, int count);

// The head last handed to the fetch, kept for a resend (GET and HEAD only).
void keep_saved_request(HttpSession* session);

}  // namespace qp

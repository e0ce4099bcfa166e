// Request dispatch: what happens to a browser's request once it is complete. Three entry
// points: a request on a session with none in progress, and, for a next request while a reply
// still streams, the decision whether the server connection can carry it and its rewrite.
#pragma once

namespace qp {

struct HttpSession;

// `bytes` (count of them, none allowed) is the block just read; it must have room for one byte
// after the data. 0 when the session still waits for a request it can act on (incomplete, or
// not in the absolute form); 1 otherwise (sent on its way, answered, refused or closed).
int dispatch_request(HttpSession* session, char* bytes, int count);
// 1 handled (answered, refused or dispatched anew); 0 the bytes go on the open server
// connection after rewrite_follow_up_request.
int follow_up_request(HttpSession* session, char* bytes, int count);
// Leaves in the request text what must go to the server; count becomes its length.
void rewrite_follow_up_request(HttpSession* session, char* bytes, int& count);

// The saved request (the browser's bytes kept for a resend) and its length in bytes.
void keep_saved_request(HttpSession* session, const char* bytes, int count);
int saved_request_length(const HttpSession* session);
// Dispatches the saved request again (a resend after a reset or a close without answer).
void resend_saved_request(HttpSession* session);

}  // namespace qp

// The access checks that request dispatch runs on every request, whatever its method.
#pragma once

namespace qp {

struct HttpSession;

// host: the host (and port) the fetch uses; for CONNECT the "host:port" after the method.
// 1 refused (the browser has its answer, the session is closed); 0 pass.
int allowed_sites_check(HttpSession* session, const char* host);
// The site and word block and the web filters on the URL (without scheme and "//", cut
// before " HTTP/"; for CONNECT "host:port"); 1 refused, 0 pass.
int restriction_check(HttpSession* session, const char* url);

// Called first for a complete request of a known method, before anything else is done with
// it (no status line, no log): 1 when an active host-name filter is in force and the client's
// name is not known yet. Then only this session waits: its request (the first `length` bytes
// of the request text) is kept, and dispatched anew once the name is known or its lookup has
// given up (dispatch_next_request, so it is collected, logged and checked like any request).
// 0 go on: the checks will have what they need.
int await_client_name(HttpSession* session, int length);
// Whether the checks could run now without waiting for the client's name (a follow-up on an
// open server connection that cannot wait there is dispatched anew instead).
bool client_name_ready(const HttpSession* session);

}  // namespace qp

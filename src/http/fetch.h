// The outbound fetch: a state machine on the session's protocol state that brings the line
// up, resolves the host, connects (or takes the server connection the last reply left open),
// sends the request head (or answers a tunnel itself) and relays the reply block by block up
// to its end. fetch() itself is declared in http/http_proxy.h.
#pragma once

namespace qp {

struct HttpSession;

// Protocol states of a fetch session.
inline constexpr int FETCH_NOT_STARTED = 0;
inline constexpr int FETCH_RESOLVING = 1;
inline constexpr int FETCH_CONNECTING = 2;
inline constexpr int FETCH_RELAYING = 3;

// Resends before a request the server keeps dropping is given up.
inline constexpr int MAX_RESENDS = 3;

// The browser is told to ask again: a 301 to the session's redirect URL (when it has one).
void send_redirect_to_same_url(HttpSession* session);

// The server dropped the request before a byte of its reply: a GET or HEAD without a body is
// sent again on a fresh connection (MAX_RESENDS times at most, " Retry %d for URL" each
// time, then the session closes); any other request gets the 502 page, since the server may
// have acted on it.
void request_dropped(HttpSession* session);
// Starts the kept head again on a fresh connection (a close while connecting).
void restart_request(HttpSession* session);

}  // namespace qp

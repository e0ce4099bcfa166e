// The outbound fetch: a state machine on the session's protocol state that brings the line
// up, resolves the host, connects, sends the request (or answers a tunnel itself) and relays
// the reply block by block. fetch() itself is declared in http/http_proxy.h.
#pragma once

namespace qp {

struct HttpSession;

// Protocol states of a fetch session.
inline constexpr int FETCH_NOT_STARTED = 0;
inline constexpr int FETCH_RESOLVING = 1;
inline constexpr int FETCH_CONNECTING = 2;
inline constexpr int FETCH_RELAYING = 3;

// The browser is told to ask again: a 301 to the session's redirect URL (when it has one).
void send_redirect_to_same_url(HttpSession* session);

}  // namespace qp

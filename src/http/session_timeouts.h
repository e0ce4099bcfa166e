// Every wait of an HTTP session on a peer ends (core/timeouts.h): the browser's request, counted
// from its connection or the end of the last reply however slowly it comes; a server that does
// not connect, answer or send its next block, or a browser that takes nothing of a reply or a
// file; a tunnel with no traffic, shorter once one side has ended. A browser still waiting for
// a reply that never began gets the 504 page; otherwise the connection just closes. A session
// waiting for the line is not timed (the dial has its own time-outs), nor is an FTP session
// before its page (the gateway watches its server itself).
#pragma once

namespace qp {

struct HttpSession;

// A new session: its clock starts.
void watch_session(HttpSession* session);
// A wait counted from now begins: the browser's next request after a reply.
void session_wait_began(HttpSession* session);
// Bytes moved either way, or the server answered a step: what keeps an exchange from its idle
// time-out. Cheap; no re-arming.
void note_session_moved(HttpSession* session);

}  // namespace qp

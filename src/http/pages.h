// The pages the proxy itself writes to a browser: bare HTML, no status line and no headers,
// sent line by line on the session's client socket. A line the socket does not take whole ends
// the page and closes the session; otherwise the caller decides whether the session ends.
#pragma once

namespace qp {

struct HttpSession;

// "Error" page for failures; the text goes in unchanged (markup included).
void error_page(HttpSession* session, const char* text);
// "Message" page for notices; the text is sent in pieces of at most 32 bytes.
void message_page(HttpSession* session, const char* text);

}  // namespace qp

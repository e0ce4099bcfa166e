// The pages the proxy itself writes to a browser, each behind a status line and headers
// (http/status_codes.h), since today's clients reject or misread a reply without one. The
// page's own bytes are exactly the template's. A page the socket does not take whole closes
// the session; otherwise the caller decides whether the session ends.
#pragma once
#include <string_view>

#include "http/status_codes.h"

namespace qp {

struct HttpSession;

// Sends `page` behind the status line and headers of `status` on the session's client
// socket, in one send. True when it all went; false when the session was closed instead.
bool send_page(HttpSession* session, HttpStatus status, std::string_view page);
// "Error" page for failures; the text goes in unchanged (markup included).
bool error_page(HttpSession* session, HttpStatus status, const char* text);
// "Message" page for notices.
bool message_page(HttpSession* session, HttpStatus status, const char* text);

}  // namespace qp

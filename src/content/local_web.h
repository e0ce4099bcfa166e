// The local content that the HTTP side hands requests to: the local web server and the FTP
// gateway's listing page. (The FTP gateway itself is declared in http/http_proxy.h.)
#pragma once
#include "http/request_parser.h"

namespace qp {

struct HttpSession;

// 0 the request is not for the local web server; 1 handled (a file is being sent, or the
// browser has "Cannot find web page" and the session is closed).
int local_web_server(HttpSession* session, int method, const TokenSlots& tokens);
// Turns the session's listing file into an HTML page to serve; 1 done.
int build_listing_page(HttpSession* session);
// Closes the session's listing file if it is open (its handle becomes invalid).
void close_listing_file(HttpSession* session);

}  // namespace qp

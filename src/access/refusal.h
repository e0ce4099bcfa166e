// What a browser receives when the access rules refuse its request: the two refusal pages
// (their bytes exactly as the browser gets them after the status line) and the sending.
#pragma once
#include <string>

namespace qp {

struct HttpSession;

// The page of a site or word refusal, with the configured message text.
std::string access_violation_page(const char* text);
// The page of a filter refusal.
std::string server_message_page();

// Answers the refused request with 403 and closes the session. A CONNECT gets the status line
// and headers only (a browser shows its own page for a refused tunnel and never renders a
// body sent in answer to CONNECT); GET, POST and HEAD get the page behind them.
void send_refusal(HttpSession* session, const std::string& page);

}  // namespace qp

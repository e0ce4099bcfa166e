// The access checks that request dispatch runs on a GET.
#pragma once

namespace qp {

struct HttpSession;

// 1 refused (the browser has its page, the session is closed); 0 pass.
int allowed_sites_check(HttpSession* session, const char* host);
// The site and word block and the web filters on the URL; 1 refused, 0 pass.
int restriction_check(HttpSession* session, const char* url);

}  // namespace qp

// Placeholders until the FTP gateway lands: an ftp:// request is answered with an error page.
// Its own files replace this one.
#include "content/local_web.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "http/http_proxy.h"
#include "http/pages.h"

namespace qp {

int build_listing_page(HttpSession*) { return 0; }

// Nothing opens a listing file yet.
void close_listing_file(HttpSession* session) { session->listing_file_handle = INVALID_FILE; }

void ftp_gateway(HttpSession* session, const char*, int) {
  trace_line("FTP gateway not present");
  if (!session || !session->in_use) return;
  error_page(session, HttpStatus::not_implemented, "FTP gateway not present");
  close_session(session);
}

}  // namespace qp

// Placeholder until the HTTP proxy lands: start-up is told it is not present.
#include "http/http_proxy.h"

#include "core/event_log.h"

namespace qp {

Hwnd http_listener_window = 0;

int start_http_proxy() {
  trace_line("HTTP proxy not present");
  return 1;
}

void destroy_http_listener() {
  if (http_listener_window) destroy_window(http_listener_window);
  http_listener_window = 0;
}

}  // namespace qp

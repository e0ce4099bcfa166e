// Placeholders until the HTTP proxy lands: start-up is told it is not present. The HTTP proxy's
// own files replace this one.
#include "core/event_log.h"
#include "core/pools.h"
#include "http/http_proxy.h"
#include "platform/socket.h"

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

void fetch(HttpSession*, const char*, int) { trace_line("HTTP fetch not present"); }

void close_session(HttpSession* session) {
  if (!session || !session->in_use) return;
  if (session->server_socket > 0) close_socket(session->server_socket);
  if (session->client_socket > 0) close_socket(session->client_socket);
  session->server_socket = -1;
  release_session(session);
}

void ftp_gateway(HttpSession*, const char*, int) { trace_line("FTP gateway not present"); }

}  // namespace qp

// The HTTP listener and its sessions: start-up with the port conflict dialogue, the listener
// window's procedure (every HTTP-side socket's events, routed to the session and step they
// belong to), and the closing of a session.
#include "http/listener.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "cache/cache.h"
#include "content/ftp_gateway.h"
#include "content/local_web.h"
#include "core/connections.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "dialup/inactivity.h"
#include "http/dispatch.h"
#include "http/exchange.h"
#include "http/framing.h"
#include "http/fetch.h"
#include "http/held_data.h"
#include "http/http_proxy.h"
#include "http/pages.h"
#include "http/session_timeouts.h"
#include "platform/files.h"
#include "platform/process.h"

namespace qp {

Hwnd http_listener_window = 0;

namespace {

Socket listening_socket = 0;
int open_sockets = 0;
std::array<char, NEXT_REQUEST_READ + 1> receive_buffer;
constexpr int LAST_PORT = 32000;

}  // namespace

bool is_own_web_port(const SockAddr4& address) {
  SockAddr4 own;
  return listening_socket > 0 && socket_name(listening_socket, &own) == 0 && own.address == address.address &&
         own.port == address.port;
}

namespace {

SockAddr4 listen_address(int port) {
  return make_addr(parse_ipv4(runtime.machine_address.data()), static_cast<std::uint16_t>(port));
}

// Linux refuses to bind a port that still has connections in TIME_WAIT unless the address is
// reusable; Windows does not. Two listeners on one port are still refused, so a port in use is
// still found.
Socket open_listening_socket() {
  Socket s = open_stream_socket();
  if (s != INVALID_SOCKET) set_reuse_address(s, true);
  return s;
}

void undo_window() {
  if (http_listener_window) destroy_window(http_listener_window);
  http_listener_window = 0;
  unregister_class(HTTP_LISTENER_CLASS);
}

// The port conflict dialogue. 1 with the socket bound to runtime.web_port; 0 without a port;
// -1 when a new socket could not be made (the caller's failure).
int find_free_port(Socket& socket, int bind_error) {
  char text[400];
  int n = bind_error == WSAEACCES
              ? std::snprintf(text, sizeof text,
                              "Error port %d needs permission: ports below 1024 are for root, or for a program "
                              "given CAP_NET_BIND_SERVICE (setcap cap_net_bind_service=+ep on it).",
                              runtime.web_port)
              : std::snprintf(text, sizeof text, "Error port %d is already in use.", runtime.web_port);
  std::size_t reason = n > 0 && n < static_cast<int>(sizeof text) ? static_cast<std::size_t>(n) : 0;
  // Unattended the boxes would take their defaults: another port, kept for good, that the LAN's
  // browsers are not set to. A service keeps its port and fails instead, so that its manager
  // starts it again, on this port once it is free.
  if (!someone_answers()) {
    std::snprintf(text + reason, sizeof text - reason,
                  " Nobody is here to choose another port: the proxy does not start (free the port, or set "
                  "[ProxyServices] web in ps.ini).");
    message_box(text, "Error", MB_OK | MB_ICONERROR);
    return 0;
  }
  std::snprintf(text + reason, sizeof text - reason, " Do you want to find a free port?");
  if (message_box(text, "Warning", MB_ICONQUESTION | MB_YESNO) != IDYES) return 0;
  for (;;) {
    int before = runtime.web_port++;
    if (before > LAST_PORT - 1) {
      message_box("No free ports found - quitting...", "Error", MB_OK);
      return 0;
    }
    if (bind_socket(socket, listen_address(runtime.web_port)) != 0) continue;
    std::snprintf(text, sizeof text, "Found port %d free. Do you want to use it?", runtime.web_port);
    int answer = message_box(text, "Information", MB_ICONQUESTION | MB_YESNOCANCEL);
    if (answer == IDYES) {
      std::snprintf(text, sizeof text, "Do you want to always use port %d?", runtime.web_port);
      if (message_box(text, "Information", MB_ICONQUESTION | MB_YESNO) == IDYES)
        write_int("ProxyServices", "web", runtime.web_port);
      return 1;
    }
    if (answer != IDNO) return 0;
    // No: the bound socket is given up and the search goes on with a fresh one.
    close_socket(socket);
    socket = open_listening_socket();
    if (socket == INVALID_SOCKET) return -1;
  }
}

void continue_by_kind(HttpSession* session) {
  if (session->session_kind & SESSION_FETCH)
    fetch(session, nullptr, 0);
  else if (session->session_kind & SESSION_FTP)
    ftp_gateway(session, nullptr, 0);
}

// ---- Read ----

void server_read(HttpSession* s) {
  trace_line("internet read");
  if (s->session_kind & SESSION_FETCH) {
    if (s->server_blocked) {
      trace_line("blocking read error");
      return;
    }
    trace_line("blocking false");
    // Bytes on a connection kept between requests were never asked for; a notification with
    // nothing behind it (the relay's last move may leave one) is no reason to drop it.
    if (s->protocol_state == FETCH_NOT_STARTED) {
      char probe;
      if (recv_socket(s->server_socket, &probe, 1, RECV_PEEK) < 0 && last_error() == WSAEWOULDBLOCK)
        arm_session(s);
      else
        idle_server_ended(s);
      return;
    }
    fetch(s, nullptr, 0);
  } else if (s->session_kind & SESSION_FTP) {
    ftp_gateway(s, nullptr, 0);
  }
}

void read_event(Hwnd window, Socket socket) {
  if (HttpSession* s = session_by_client_socket(socket)) {
    read_browser(s);
  } else if (HttpSession* server = session_by_server_socket(socket)) {
    server_read(server);
  } else if (HttpSession* data = session_by_data_socket(socket)) {
    ftp_gateway(data, nullptr, 0);
  } else {
    recv_socket(socket, receive_buffer.data(), BROWSER_READ);
    register_socket(socket, window, MSG_HTTP_SOCKET, EVENTS_READ_ACCEPT_CLOSE);
  }
}

// ---- Accept ----

// One browser; false when none was taken. The would-block that ends a batch is no failure.
bool accept_browser(bool first_of_batch) {
  HttpSession* s = obtain_session();
  if (!s) {
    status_list_line(" Out of memory", CAT_ERROR);
    return false;
  }
  SockAddr4 peer;
  Socket accepted = accept_socket(listening_socket, &peer);
  if (accepted == INVALID_SOCKET) {
    if (first_of_batch || last_error() != WSAEWOULDBLOCK) {
      status_list_line(" Connection broken", CAT_ERROR);
      trace_line("lost circuit");
    }
    release_session(s);
    return false;
  }
  refresh_connections_panel();
  s->client_address = peer;
  s->client_socket = accepted;
  watch_session(s);
  // Relayed replies arrive in pieces; each goes out at once (see set_no_delay).
  set_no_delay(accepted, true);
  trace_linef("accepting %d", accepted);
  count_socket(accepted);
  std::string dotted = format_ipv4(peer.address);
  std::snprintf(s->client_address_text.data(), s->client_address_text.size(), "%s", dotted.c_str());
  ++runtime.open_http_sessions;
  dispatch_request(s, receive_buffer.data(), 0);
  return true;
}

void accept_event(Socket socket) {
  if (HttpSession* s = session_by_data_socket(socket)) {
    ftp_data_accept(s);
  } else if (socket == listening_socket) {
    // The waiting browsers in a batch (platform/socket.h: ACCEPT_BATCH).
    for (int i = 0; i < ACCEPT_BATCH && socket == listening_socket; ++i)
      if (!accept_browser(i == 0)) break;
  }
}

// ---- Connect ----

void connect_event(Socket socket, int error) {
  if (HttpSession* s = session_by_data_socket(socket)) {
    ftp_data_connected(s, error);
    return;
  }
  HttpSession* s = session_by_server_socket(socket);
  if (!s) return;
  if (error != 0) {
    char text[640];
    std::snprintf(text, sizeof text, "error connecting to %s winsock error %ld", s->host_name.data(),
                  static_cast<long>(error));
    trace_line(text);
    error_page(s, HttpStatus::bad_gateway, text);
    close_session(s);
    return;
  }
  continue_by_kind(s);
}

// ---- Close ----

void server_closed(HttpSession* s) {
  if (s->protocol_state == FETCH_CONNECTING && s->reconnect_count < 3) {
    ++s->reconnect_count;
    trace_linef(" retry request number %d", s->reconnect_count);
    if (s->session_kind & SESSION_FETCH) {
      restart_request(s);
    } else if (s->session_kind & SESSION_FTP) {
      close_server_socket(s, "closed %d pop");
      s->protocol_state = 0;
      char host[HOST_NAME_BUFFER];
      std::memcpy(host, s->host_name.data(), sizeof host);
      ftp_gateway(s, host, s->port);
    }
    return;
  }
  if (s->session_kind & SESSION_FTP) {
    ftp_control_closed(s);
    return;
  }
  if (s->revalidation_state == 2) {
    trace_line("pospone close");
    return;
  }
  if (s->browser_blocked) {
    trace_line("pospone close because data is waiting to go to browser");
    return;
  }
  if (s->session_kind & SESSION_TUNNEL) {
    // The server's end goes on to the browser; the browser's bytes still go to the server
    // until it ends too.
    s->server_closed = 1;
    if (s->browser_ended) {
      close_session(s);
      return;
    }
    shutdown_socket(s->client_socket, SD_SEND);
    arm_session(s);
    return;
  }
  int phase = s->reply_frame.phase;
  if (phase == FRAME_NONE || phase == FRAME_DONE) {
    idle_server_ended(s);  // no request was on the connection
    return;
  }
  s->server_closed = 1;
  if (!reply_started(s->reply_frame)) {
    close_server_socket(s, "closed %d pop");
    request_dropped(s);
    return;
  }
  // A reply that runs to the close is complete now; any other was cut short. Either way the
  // browser learns its end only from the close of its own connection.
  set_dont_linger(s->client_socket);
  trace_line("fd_close disconect 3");
  close_session(s);
}

// ---- Lookup answer ----

void lookup_answer(WParam handle, LParam lparam) {
  trace_linef("Response for lookup handle 0x%lx", static_cast<unsigned long>(handle));
  int error = select_error(lparam);
  long length = select_event(lparam);
  if (error == 0 && length != 0) {
    HttpSession* s = nullptr;
    RelayCircuit* circuit = nullptr;
    if (record_by_lookup_handle(handle, &s, &circuit) && s) {
      trace_line("found matching request");
      s->lookup_handle = 0;
      continue_by_kind(s);
    } else if (!circuit) {
      trace_linef("Handle 0x%lx not found ???", static_cast<unsigned long>(handle));
    }
    return;
  }
  trace_linef("dns lookup error %d", error);
  HttpSession* s = nullptr;
  RelayCircuit* circuit = nullptr;
  if (record_by_lookup_handle(handle, &s, &circuit) && s) {
    trace_line("Cannot resolve address");
    char text[600];
    std::snprintf(text, sizeof text, "Cannot resolve %s", s->host_name.data());
    error_page(s, HttpStatus::bad_gateway, text);
    s->lookup_handle = 0;
    close_session(s);
  }
}

}  // namespace

// ---- Shared bookkeeping ----

char* http_receive_buffer() { return receive_buffer.data(); }

int http_open_socket_count() { return open_sockets; }

void count_socket(Socket socket) {
  ++open_sockets;
  trace_linef("Got socket %d total %d", socket, open_sockets);
}

void close_counted_socket(Socket socket) {
  close_socket(socket);
  --open_sockets;
  trace_linef("Closed socket %d total %d", socket, open_sockets);
}

void close_server_socket(HttpSession* session, const char* trace_format) {
  Socket s = session->server_socket;
  if (s == INVALID_SOCKET || s == 0) return;
  trace_linef(trace_format, s);
  close_counted_socket(s);
  session->server_socket = INVALID_SOCKET;
}

bool begins_with_nocase(const char* bytes, int count, const char* prefix) {
  int n = static_cast<int>(std::strlen(prefix));
  if (count < n) return false;
  for (int i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(bytes[i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void socket_close_event(Hwnd, Socket socket, int error) {
  trace_linef("winsock close %d", socket);
  if (HttpSession* s = session_by_client_socket(socket)) {
    browser_closed(s, error);
  } else if (HttpSession* server = session_by_server_socket(socket)) {
    server_closed(server);
  } else if (HttpSession* data = session_by_data_socket(socket)) {
    ftp_data_closed(data);
  }
}

LResult http_listener_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  Socket socket = static_cast<Socket>(wparam);
  long event = select_event(lparam);
  switch (message) {
    case MSG_HTTP_SOCKET:
      note_activity();
      switch (event) {
        case FD_READ:
          read_event(window, socket);
          break;
        case FD_WRITE:
          trace_linef("winsock write %d", socket);
          break;
        case FD_ACCEPT:
          accept_event(socket);
          break;
        case FD_CONNECT:
          connect_event(socket, select_error(lparam));
          break;
        case FD_CLOSE:
          socket_close_event(window, socket, select_error(lparam));
          break;
        default:
          break;
      }
      return 0;
    case MSG_BROWSER_FLUSH:
    case MSG_SERVER_FLUSH:
    case MSG_FILE_SEND:
    case MSG_FTP_FLUSH:
      if (event == FD_CLOSE) {
        socket_close_event(window, socket, select_error(lparam));
      } else if (event == FD_WRITE) {
        if (message == MSG_BROWSER_FLUSH) browser_flush(socket);
        else if (message == MSG_SERVER_FLUSH) server_flush(socket);
        else if (message == MSG_FILE_SEND) file_send(socket);
        else ftp_flush(socket);
      }
      return 0;
    case MSG_HTTP_LOOKUP:
      lookup_answer(wparam, lparam);
      return 0;
    case WM_DESTROY:
      if (listening_socket > 0) close_socket(listening_socket);
      listening_socket = 0;
      return 1;
    default:
      return default_window_proc(window, message, wparam, lparam);
  }
}

// ---- Start and stop ----

// The Windows Sockets library needs no starting on Linux; its version checks have nothing to
// check.
int start_http_proxy() {
  if (!register_class(HTTP_LISTENER_CLASS, http_listener_proc)) return -1;
  http_listener_window = create_window(HTTP_LISTENER_CLASS, runtime.hidden_main_window, "");
  if (!http_listener_window) {
    unregister_class(HTTP_LISTENER_CLASS);
    return -1;
  }
  open_sockets = 0;

  Socket s = open_listening_socket();
  if (s == INVALID_SOCKET) {
    undo_window();
    status_list_line(" Error creating socket", CAT_ERROR);
    return -1;
  }
  if (bind_socket(s, listen_address(runtime.web_port)) != 0) {
    int found = find_free_port(s, last_error());
    if (found < 0) {
      undo_window();
      status_list_line(" Error creating socket", CAT_ERROR);
      return -1;
    }
    if (found == 0) {
      close_socket(s);
      undo_window();
      return -1;
    }
  }
  const char* failure = nullptr;
  if (listen_socket(s, HTTP_BACKLOG) != 0)
    failure = " Error - cant listen";
  else if (register_socket(s, http_listener_window, MSG_HTTP_SOCKET, EVENTS_LISTENER) != 0)
    failure = " Error - cannot select";
  if (failure) {
    close_socket(s);
    undo_window();
    status_list_line(failure, CAT_ERROR);
    return -1;
  }
  listening_socket = s;
  add_connections_row("Web", 1);
  // A service's log (no display) says where to point a browser.
  if (!has_display()) {
    std::printf(" HTTP proxy listening on %s:%d (try: curl -x http://%s:%d http://example.org/)\n",
                runtime.machine_address.data(), runtime.web_port, runtime.machine_address.data(), runtime.web_port);
    std::fflush(stdout);
  }
  // The pools' lists start empty: nothing has used them before the proxy starts.
  return 0;
}

void destroy_http_listener() { undo_window(); }

void close_session(HttpSession* s) {
  if (!s || !s->in_use) return;
  trace_line("shutdown connection");
  if (s->skip_next_close) {
    s->skip_next_close = 0;
    return;
  }
  if (s->cache_path[0] != '\0' && s->storing) commit_stored_response(s);
  close_server_socket(s, "closed %d pop");
  if (s->data_socket != INVALID_SOCKET && s->data_socket != 0) {
    trace_linef("closed %d ftp daemon", static_cast<int>(s->data_socket));
    close_counted_socket(s->data_socket);
    s->data_socket = INVALID_SOCKET;
  }
  if (s->lookup_handle != 0) {
    trace_linef("cancel async handle 0x%lx", static_cast<unsigned long>(s->lookup_handle.get()));
    cancel_async_request(s->lookup_handle);
    s->lookup_handle = 0;
  }
  Socket client = s->client_socket;
  if (client > 0) {
    close_counted_socket(client);
    trace_linef("closed %d tcp", client);
  }
  s->client_socket = 0;
  if (s->listing_file_handle != INVALID_FILE) close_listing_file(s);
  if (s->listing_file[0] != '\0') remove_file(s->listing_file.data());
  end_file_serving(s);
  if (s->serve_file[0] != '\0' && !s->serving_file) remove_file(s->serve_file.data());
  --runtime.open_http_sessions;
  release_session(s);
  refresh_connections_panel();
}

}  // namespace qp

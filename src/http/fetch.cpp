// The outbound fetch, state by state: 0 start (line, a kept connection, lookup or dotted
// address), 1 lookup answered, the connect step, 2 connected (send the head or answer the
// tunnel), 3 relay to the reply's end.
#include "http/fetch.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cache/cache.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "http/dispatch.h"
#include "http/exchange.h"
#include "http/framing.h"
#include "http/held_data.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "http/pages.h"
#include "http/request_parser.h"
#include "http/session_timeouts.h"

namespace qp {
namespace {

// Shared by all sessions, each use within one step. One byte more for the chunk hook's zero.
std::array<char, 32768> reply_buffer;
constexpr int REPLY_READ = 32767;
constexpr int RELAY_BLOCKS_PER_NOTIFICATION = 8;
SockAddr4 target;

bool is_tunnel(const HttpSession* s) { return (s->session_kind & SESSION_TUNNEL) != 0; }

bool same_host(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// The connection the last reply left open carries this request when it goes to the same host
// and port and may be sent again should the server have closed it meanwhile (GET or HEAD
// without a body: anything else gets a connection of its own).
bool can_reuse(const HttpSession* s, const char* host, int port) {
  if (s->server_socket <= 0 || s->server_closed || is_tunnel(s)) return false;
  if (s->request_method != METHOD_GET && s->request_method != METHOD_HEAD) return false;
  if (request_has_body(s->request_frame)) return false;
  return port == s->port && same_host(host, s->host_name.data());
}

void connect_step(HttpSession* s) {
  target.port = host_to_net16(s->port);
  if (is_own_web_port(target)) {
    char text[640];
    std::snprintf(text, sizeof text, "%s:%d is this proxy's own web port", s->host_name.data(), s->port);
    trace_line(text);
    if (error_page(s, HttpStatus::bad_gateway, text)) close_session(s);
    return;
  }
  // A connection the last reply left open goes to another server than this request.
  close_server_socket(s, "closed %d pop");
  Socket socket = open_stream_socket();
  if (socket == INVALID_SOCKET) {
    trace_line("disconnect (4)");
    close_session(s);
    return;
  }
  s->server_socket = socket;
  count_socket(socket);
  set_no_delay(socket, true);
  // Registration makes the socket non-blocking; the system's default close (return at once,
  // finish sending) is kept.
  if (register_socket(socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_CONNECTING) != 0) {
    trace_line("disconnect (6)");
    close_session(s);
    return;
  }
  s->protocol_state = FETCH_CONNECTING;
  s->server_closed = 0;
  if (connect_socket(socket, target) == 0 || last_error() == WSAEWOULDBLOCK) {
    trace_linef("GetWebPage: async_addr state sending out on socket %d", socket);
    s->request_length = static_cast<int>(std::strlen(s->request_text.data()));
    return;
  }
  int error = last_error();
  trace_linef("Cannot connect to site [errno=%d]", error);
  if (error == WSAENOBUFS && s->redirect_url[0] != '\0') {
    trace_line("Retry URL", s->redirect_url.data(), static_cast<long>(std::strlen(s->redirect_url.data())));
    send_redirect_to_same_url(s);
  }
  close_session(s);
}

void connected(HttpSession* s);

void start(HttpSession* s, const char* host, int port) {
  bool reuse = can_reuse(s, host, port);
  // The host may be the session's own host name (a resumed request).
  std::array<char, HOST_NAME_BUFFER> name{};
  std::size_t n = std::strlen(host);
  if (n > name.size() - 1) n = name.size() - 1;
  std::memcpy(name.data(), host, n);
  s->port = static_cast<std::uint16_t>(port);
  std::memcpy(s->host_name.data(), name.data(), name.size());
  s->host_entry.clear();
  // A session that waited for the line met no time-out meanwhile; its wait starts now.
  if (s->waiting_for_line) session_wait_began(s);
  s->waiting_for_line = 0;

  int line = bring_line_up();
  if (!s->in_use) return;  // the dialler's waits run other handlers
  if (line == DIAL_IN_PROGRESS) {
    trace_line("dialup busy");
    s->waiting_for_line = 1;
    return;
  }
  if (line != LINE_UP) {
    if (error_page(s, HttpStatus::service_unavailable, "Cannot connect to internet")) close_session(s);
    trace_line("dialup failed");
    fail_waiting_requests();
    return;
  }
  trace_line("dialup ok");
  arm_inactivity_countdown();

  if (reuse && s->server_socket > 0 && !s->server_closed) {
    trace_linef("reusing server connection %d", static_cast<int>(s->server_socket));
    s->protocol_state = FETCH_CONNECTING;
    s->request_length = static_cast<int>(std::strlen(s->request_text.data()));
    connected(s);
    return;
  }
  std::uint32_t address = parse_ipv4(s->host_name.data());
  if (address != INADDR_NONE_NET) {
    target = make_addr(address, s->port);
    trace_line("got ip address");
    connect_step(s);
    return;
  }
  close_server_socket(s, "closed %d pop");
  s->protocol_state = FETCH_RESOLVING;
  LookupHandle handle = async_get_host_by_name(http_listener_window, MSG_HTTP_LOOKUP, s->host_name.data(),
                                               s->host_entry.data(), static_cast<int>(s->host_entry.size()));
  if (handle == 0) {
    trace_line("disconnect (1)");
    close_session(s);
    return;
  }
  s->lookup_handle = handle;
  trace_linef("waiting to resolve %s handle is 0x%lx lp is 0x%lx", s->host_name.data(),
              static_cast<unsigned long>(handle), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(s)));
}

void resolved(HttpSession* s) {
  note_session_moved(s);
  trace_line("GetWebPage: async_addr state", s->request_text.data(), static_cast<long>(std::strlen(s->request_text.data())));
  s->lookup_handle = 0;
  HostEntry entry;
  std::memcpy(&entry, s->host_entry.data(), sizeof entry);
  std::uint32_t address = host_entry_address(s->host_entry.data(), 0);
  if (entry.address_length > 0 && address != INADDR_NONE_NET) {
    target = make_addr(address, s->port);
    target.family = static_cast<std::uint16_t>(entry.family);
    connect_step(s);
    return;
  }
  if (error_page(s, HttpStatus::bad_gateway, "Cannot locate site")) close_session(s);
  trace_line("disconnect (3)");
}

// The head (or the tunnel's answer) goes out; once it has all gone the reply is awaited.
void connected(HttpSession* s) {
  note_session_moved(s);
  char* text = s->request_text.data();
  trace_line("GetWebPage: async_conn state", text, static_cast<long>(std::strlen(text)));
  bool answer_tunnel = is_tunnel(s) && !(s->session_kind & SESSION_UPSTREAM);
  if (answer_tunnel || s->request_length > 0) {
    trace_linef("connected to %s:%d:%d", s->host_name.data(), s->port, static_cast<int>(s->server_socket));
    int length = s->request_length;
    trace_line("wrote", text, length);
    if (answer_tunnel) {
      static const char ok[] = "HTTP/1.0 200 OK\r\n\r\n";
      if (send_socket(s->client_socket, ok, sizeof ok - 1) != static_cast<int>(sizeof ok - 1)) {
        close_session(s);
        return;
      }
    } else {
      int sent = send_socket(s->server_socket, text, length);
      int error = sent < 0 ? last_error() : 0;
      if ((sent < 0 && error == WSAEWOULDBLOCK) || (sent >= 0 && sent < length)) {
        trace_line("socket full 4");
        hold_unsent(s, text, length, sent < 0 ? 0 : sent);
        s->server_blocked = 1;
        arm_session(s);
        return;
      }
      if (sent < 0 && error == WSAECONNRESET) {
        trace_linef("Got WSAECONRESET retrying attempt %d", s->retry_count + 1);
        request_dropped(s);
        return;
      }
      if (sent < 0) {
        close_session(s);
        return;
      }
      // The retry count is cleared when the server answers, not here: a server that takes
      // every request and drops it unanswered must still run out of resends.
      s->awaiting_reply = 1;
      trace_linef("sent command %d:%d:%d", static_cast<int>(s->server_socket), length, sent);
    }
  }
  s->request_length = 0;
  if (!is_tunnel(s)) begin_reply(s->reply_frame, s->request_method);
  else give_back_request_room(s);  // a tunnel never sends its head again
  s->protocol_state = FETCH_RELAYING;
  // A tunnel's browser that has already ended its sending: the server learns it at once.
  if (is_tunnel(s) && s->browser_ended) shutdown_socket(s->server_socket, SD_SEND);
  arm_session(s);
}

void relay(HttpSession* s) {
  bool traced = tracing_on();
  if (traced)
    trace_line("GetWebPage: async_send state", s->request_text.text(),
               static_cast<long>(std::strlen(s->request_text.text())));
  register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_CLOSE);
  char* buffer = reply_buffer.data();
  bool tunnel = is_tunnel(s);
  MessageFrame& frame = s->reply_frame;
  // Bytes nobody looks at (no trace, no cache copy, a body of known extent) move from the
  // server's socket to the browser's inside the system, without a copy through the proxy.
  bool unseen_wanted = !traced && !response_chunks_wanted(s);
  // A full block suggests more is waiting: a few more are relayed within this notification,
  // each exactly as a notification of its own would, which saves the round through the queue
  // on bulk transfers without letting one session starve others.
  for (int block = 0; block < RELAY_BLOCKS_PER_NOTIFICATION; ++block) {
    std::int64_t allowance = tunnel ? REPLY_READ : unseen_allowance(frame);
    bool move = unseen_wanted && allowance > 0;
    int limit = REPLY_READ;
    // Never a byte past the reply's end: what follows on the connection is not the browser's.
    if ((move || frame.phase == FRAME_LENGTH) && allowance < limit) limit = static_cast<int>(allowance);
    int sent = 0;
    int send_error = 0;
    bool batch = block + 1 < RELAY_BLOCKS_PER_NOTIFICATION;
    int n = move ? move_stream_bytes(s->server_socket, s->client_socket, limit, buffer, &sent, &send_error, batch)
                 : recv_socket(s->server_socket, buffer, limit);
    if (n < 0 && block > 0 && last_error() == WSAEWOULDBLOCK) break;
    if (traced) {
      char text[640];
      std::snprintf(text, sizeof text, "got1 %s:%d:%d len %d", s->host_name.data(), s->port,
                    static_cast<int>(s->server_socket), n);
      trace_line(text, buffer, n > 0 ? n : 0);
    }
    if (n < 0) {
      if (last_error() == WSAECONNRESET)
        close_session(s);
      else
        arm_session(s);
      return;
    }
    if (n == 0) break;  // its close follows
    note_session_moved(s);
    s->retry_count = 0;
    s->awaiting_reply = 0;
    // What did not reach the browser: `unsent` bytes from `rest`.
    const char* rest = buffer;
    int unsent = 0;
    if (move) {
      if (!tunnel) passed_unseen(frame, n);
      unsent = n - sent;  // the layer put them at the start of the buffer
    } else {
      if (!tunnel) {
        std::size_t taken = advance_reply(frame, std::string_view(buffer, static_cast<std::size_t>(n)));
        if (static_cast<int>(taken) < n) {
          // Bytes past a complete reply that nobody asked for: a server not to be trusted
          // with the next request.
          trace_linef("dropped %d bytes after the reply", n - static_cast<int>(taken));
          s->server_closed = 1;
          n = static_cast<int>(taken);
        }
      }
      if (n > 0 && response_chunk_hook(s, buffer, n) == 0) return;
      sent = n > 0 ? send_socket(s->client_socket, buffer, n) : 0;
      if (sent < 0) send_error = last_error();
      if (sent < 0) sent = 0;
      rest = buffer + sent;
      unsent = n - sent;
    }
    if (unsent > 0 && send_error != 0 && send_error != WSAEWOULDBLOCK) {
      // The browser has gone; with its close perhaps seen already, nothing else would end this.
      close_session(s);
      return;
    }
    if (unsent > 0) {
      trace_linef("socket full 5 %d:%d", n, static_cast<int>(s->client_socket));
      hold_unsent(s, rest, unsent, 0);
      s->browser_blocked = 1;
      arm_session(s);
      return;
    }
    if (!tunnel && frame.phase == FRAME_DONE) {
      exchange_over(s);
      return;
    }
    // A short receive emptied the server's queue; a moved block may be cut short by the
    // system's pipe instead, so that relay asks again.
    if (!move && n < limit) break;
  }
  if (register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE) != 0)
    close_session(s);
}

// The head kept at dispatch goes out again from the start, on a fresh connection.
void send_again(HttpSession* s) {
  close_server_socket(s, "closed %d pop");
  std::memcpy(s->request_text.data(), s->saved_request.data(), std::strlen(s->saved_request.data()) + 1);
  s->request_length = 0;
  s->server_blocked = 0;
  s->awaiting_reply = 0;
  s->protocol_state = FETCH_NOT_STARTED;
  char host[HOST_NAME_BUFFER];
  std::memcpy(host, s->host_name.data(), sizeof host);
  fetch(s, host, s->port);
}

}  // namespace

void fetch(HttpSession* s, const char* host, int port) {
  if (!s || !s->in_use) return;
  if (host) {
    start(s, host, port);
    return;
  }
  switch (s->protocol_state) {
    case FETCH_RESOLVING:
      resolved(s);
      break;
    case FETCH_CONNECTING:
      connected(s);
      break;
    case FETCH_RELAYING:
      relay(s);
      break;
    default:
      break;
  }
}

void request_dropped(HttpSession* s) {
  bool resendable = (s->request_method == METHOD_GET || s->request_method == METHOD_HEAD) &&
                    !request_has_body(s->request_frame);
  if (!resendable) {
    char text[640];
    std::snprintf(text, sizeof text, "The connection to %s was closed without an answer", s->host_name.data());
    trace_line(text);
    if (error_page(s, HttpStatus::bad_gateway, text)) close_session(s);
    return;
  }
  ++s->retry_count;
  if (s->retry_count > MAX_RESENDS) {
    trace_line("fd_close disconect 1");
    close_session(s);
    return;
  }
  trace_line("fd_close disconect 2");
  status_list_linef(CAT_HTTP, " Retry %d for URL", s->retry_count);
  send_again(s);
}

void restart_request(HttpSession* s) { send_again(s); }

void send_redirect_to_same_url(HttpSession* s) {
  if (s->redirect_url[0] == '\0') return;
  trace_line("Sending 301 moved");
  static const char first[] = "HTTP/1.0 301 Moved Permanently\r\n";
  send_socket(s->client_socket, first, sizeof first - 1);
  char location[1100];
  int n = std::snprintf(location, sizeof location, "Location: %s\r\n", s->redirect_url.data());
  if (n > 0) send_socket(s->client_socket, location, n < static_cast<int>(sizeof location) ? n : static_cast<int>(sizeof location) - 1);
  static const char last[] = "Connection: close\r\n\r\n";
  send_socket(s->client_socket, last, sizeof last - 1);
}

}  // namespace qp

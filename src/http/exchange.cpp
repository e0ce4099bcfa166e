// The browser's side of an exchange. A request head is read up to its empty line and no
// further (the rest waits in the socket: a peek finds the line, a receive then takes exactly
// the head), its body by its framing, and nothing more until the reply is complete: the
// socket, not the proxy, holds what the browser sends ahead.
#include "http/exchange.h"

#include <cstring>
#include <string_view>

#include "cache/cache.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "http/dispatch.h"
#include "http/fetch.h"
#include "http/framing.h"
#include "http/held_data.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "http/session_timeouts.h"

namespace qp {
namespace {

constexpr int DISCARD_BLOCKS = 4;

bool is_tunnel(const HttpSession* s) { return (s->session_kind & SESSION_TUNNEL) != 0; }

// Sessions whose browser socket the FTP gateway or the sending of a file registers instead.
bool browser_is_ours(const HttpSession* s) {
  return !(s->session_kind & SESSION_FTP) && s->serve_handle == INVALID_FILE;
}

void arm_browser(HttpSession* s) {
  if (!s->in_use || s->client_socket <= 0 || !browser_is_ours(s)) return;
  unsigned message = MSG_HTTP_SOCKET;
  long events = EVENTS_CLOSE;
  int phase = s->request_frame.phase;
  if (s->browser_blocked) {
    message = MSG_BROWSER_FLUSH;
    events = EVENTS_BLOCKED;
  } else if (s->browser_ended) {
    events = EVENTS_NONE;  // its close has been seen; a registration naming it would post it again
  } else if (s->server_blocked) {
    events = EVENTS_CLOSE;  // read again once the server has taken what is held
  } else if (is_tunnel(s)) {
    events = s->protocol_state == FETCH_RELAYING ? EVENTS_READ_CLOSE : EVENTS_CLOSE;
  } else if (phase == FRAME_NONE) {
    events = EVENTS_READ_ACCEPT_CLOSE;
  } else if (phase != FRAME_DONE && s->protocol_state == FETCH_RELAYING) {
    events = EVENTS_READ_CLOSE;  // the body follows the head the server has
  }
  register_socket(s->client_socket, http_listener_window, message, events);
}

void arm_server(HttpSession* s) {
  if (!s->in_use || s->server_socket <= 0 || (s->session_kind & SESSION_FTP)) return;
  // Resolving and connecting: the connect step's registration stands.
  if (s->protocol_state == FETCH_RESOLVING || (s->protocol_state == FETCH_CONNECTING && !s->server_blocked)) return;
  unsigned message = MSG_HTTP_SOCKET;
  long events = EVENTS_READ_CLOSE;
  if (s->server_blocked) {
    message = MSG_SERVER_FLUSH;
    events = EVENTS_BLOCKED;
  } else if (is_tunnel(s) && s->server_closed) {
    events = EVENTS_NONE;
  } else if (s->browser_blocked) {
    events = EVENTS_CLOSE;  // read again once the browser has taken what is held
  }
  register_socket(s->server_socket, http_listener_window, message, events);
}

// Handles what a receive or a move from the browser answered; false when the session stops.
bool browser_read_ok(HttpSession* s, int n) {
  if (n > 0) return true;
  if (n == 0) {
    browser_closed(s, 0);
    return false;
  }
  int error = last_error();
  trace_linef("read error errno = %d", error);
  if (error == WSAECONNRESET) close_session(s);
  return false;
}

// Moves up to `limit` browser bytes to the server inside the system; what the server did not
// take is held. The count taken from the browser, or 0 when the session stopped.
int move_to_server(HttpSession* s, int limit) {
  char* buffer = http_receive_buffer();
  int delivered = 0, send_error = 0;
  int n = move_stream_bytes(s->client_socket, s->server_socket, limit, buffer, &delivered, &send_error);
  if (!browser_read_ok(s, n)) return 0;
  if (delivered < n) {
    if (send_error != WSAEWOULDBLOCK) {
      close_session(s);
      return 0;
    }
    trace_linef("socket full 1 %d:%d", n, static_cast<int>(s->client_socket));
    hold_unsent(s, buffer, n - delivered, 0);
    s->server_blocked = 1;
  }
  return n;
}

// A tunnel's bytes, whatever they are.
void tunnel_to_server(HttpSession* s) {
  trace_line("forwarding request bytes");
  if (!tracing_on()) {
    move_to_server(s, BROWSER_READ);
    return;
  }
  char* buffer = http_receive_buffer();
  int n = recv_socket(s->client_socket, buffer, BROWSER_READ);
  trace_line("network read", buffer, n > 0 ? n : 0);
  if (browser_read_ok(s, n)) send_to_server(s, buffer, n);
}

// The request's body, never a byte past its end.
void body_to_server(HttpSession* s) {
  MessageFrame& frame = s->request_frame;
  std::int64_t allowance = unseen_allowance(frame);
  if (allowance > 0 && !tracing_on()) {
    int n = move_to_server(s, allowance < BROWSER_READ ? static_cast<int>(allowance) : BROWSER_READ);
    if (n > 0) passed_unseen(frame, n);
    return;
  }
  // A chunk's framing is looked at first and only the body's bytes are then taken; a length
  // is known, so its bytes are taken at once.
  char* buffer = http_receive_buffer();
  int limit = BROWSER_READ;
  if (frame.phase == FRAME_LENGTH && frame.left < limit) limit = static_cast<int>(frame.left);
  bool peek = frame.phase == FRAME_CHUNKED;
  int n = recv_socket(s->client_socket, buffer, limit, peek ? RECV_PEEK : 0);
  if (!browser_read_ok(s, n)) return;
  long take = advance_body(frame, std::string_view(buffer, static_cast<std::size_t>(n)));
  if (take < 0) {
    trace_line("broken chunked body");
    close_session(s);
    return;
  }
  if (peek) n = recv_socket(s->client_socket, buffer, static_cast<int>(take));
  trace_line("network read", buffer, n > 0 ? n : 0);
  if (n > 0) send_to_server(s, buffer, n);
}

// The next bytes of a head: a peek finds where it ends, so that only its bytes are taken.
void head_from_browser(HttpSession* s) {
  char* buffer = http_receive_buffer();
  int prior = s->request_length;
  int limit = static_cast<int>(REQUEST_BUFFER) - 1 - prior;
  if (limit > BROWSER_READ) limit = BROWSER_READ;
  int n = recv_socket(s->client_socket, buffer, limit, RECV_PEEK);
  if (!browser_read_ok(s, n)) return;
  // Empty lines before a request are skipped, as some clients send one after a body.
  int skip = 0;
  if (prior == 0)
    while (skip < n && (buffer[skip] == '\r' || buffer[skip] == '\n')) ++skip;
  int state = head_scan_state(std::string_view(s->request_text.data(), static_cast<std::size_t>(prior)));
  std::size_t end = find_head_end(state, std::string_view(buffer + skip, static_cast<std::size_t>(n - skip)));
  int take = skip + (end == HEAD_NOT_ENDED ? n - skip : static_cast<int>(end));
  n = recv_socket(s->client_socket, buffer, take);
  trace_line("network read", buffer, n > 0 ? n : 0);
  if (n <= skip) return;
  if (prior == 0) trace_line("request starts...........", buffer + skip, n - skip);
  dispatch_request(s, buffer + skip, n - skip);
}

void close_quietly(HttpSession* s, const char* trace) {
  set_dont_linger(s->client_socket);
  if (s->server_socket > 0) set_dont_linger(s->server_socket);
  trace_line(trace);
  close_session(s);
}

}  // namespace

void arm_session(HttpSession* s) {
  arm_browser(s);
  arm_server(s);
}

void give_back_request_room(HttpSession* s) {
  s->request_text.release();
  s->saved_request.release();
}

bool send_to_server(HttpSession* s, const char* data, int length) {
  int sent = send_socket(s->server_socket, data, length);
  if (sent == length) return true;
  if (sent < 0 && last_error() != WSAEWOULDBLOCK) {
    close_session(s);
    return false;
  }
  trace_linef("socket full 2 %d:%d", length, static_cast<int>(s->client_socket));
  hold_unsent(s, data, length, sent < 0 ? 0 : sent);
  s->server_blocked = 1;
  trace_line("blocking TRUE");
  return false;
}

void read_browser(HttpSession* s) {
  if (!browser_is_ours(s)) return;  // the FTP gateway or the file being sent reads it, if anyone
  register_socket(s->client_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_NONE);
  if (s->server_blocked) {
    trace_line("blocking read error");
    return;
  }
  note_session_moved(s);  // a request's head still counts from its beginning
  trace_line("blocking false");
  int phase = s->request_frame.phase;
  if (is_tunnel(s)) {
    if (s->protocol_state == FETCH_RELAYING) tunnel_to_server(s);
  } else if (phase == FRAME_NONE) {
    head_from_browser(s);
  } else if (phase != FRAME_DONE && s->protocol_state == FETCH_RELAYING) {
    body_to_server(s);
  }
  if (s->in_use) arm_session(s);
}

void browser_closed(HttpSession* s, int error) {
  if (error != 0) {
    close_session(s);
    return;
  }
  if (s->browser_ended) return;
  if (is_tunnel(s)) {
    // The close goes on to the server (once what is held for it has gone); the other way
    // is relayed until the server ends too.
    s->browser_ended = 1;
    if (s->server_closed) {
      close_session(s);
      return;
    }
    if (!s->server_blocked && s->server_socket > 0 && s->protocol_state == FETCH_RELAYING)
      shutdown_socket(s->server_socket, SD_SEND);
    arm_session(s);
    return;
  }
  if (s->request_frame.phase == FRAME_DONE) {
    // The request is whole: its reply still goes out, then the session ends.
    s->browser_ended = 1;
    arm_session(s);
    return;
  }
  // No request, or one the browser will never finish.
  trace_line("no unread data exists - calling disconnect");
  close_session(s);
}

void discard_browser_bytes(HttpSession* s) {
  // Bounded: a browser that keeps sending is not waited for.
  for (int block = 0; block < DISCARD_BLOCKS && s->client_socket > 0; ++block)
    if (recv_socket(s->client_socket, http_receive_buffer(), NEXT_REQUEST_READ) <= 0) break;
}

void idle_server_ended(HttpSession* s) {
  close_server_socket(s, "closed %d pop");
  if (s->request_frame.phase == FRAME_NONE && s->request_length == 0 && bytes_waiting(s->client_socket) <= 0)
    close_quietly(s, "fd_close disconect 3");
}

void exchange_over(HttpSession* s) {
  if (s->cache_path[0] != '\0' && s->storing) commit_stored_response(s);
  // Whole: the request was read to its end (or, for a file served without one, none is open).
  bool whole = s->request_frame.phase == FRAME_DONE || s->request_frame.phase == FRAME_NONE;
  if (!whole || !reply_keeps_connection(s->reply_frame) || s->server_closed)
    close_server_socket(s, "closed %d pop");
  // A browser that has closed, or whose request the server answered before it was whole,
  // has nothing more to say on this connection.
  if (s->browser_ended || !whole) {
    close_quietly(s, "fd_close disconect 3");
    return;
  }
  s->request_frame = MessageFrame{};
  s->reply_frame = MessageFrame{};
  s->request_method = 0;
  s->request_length = 0;
  s->protocol_state = FETCH_NOT_STARTED;
  s->awaiting_reply = 0;
  s->retry_count = 0;
  s->reconnect_count = 0;
  s->server_closed = 0;
  // The cache's marks of this reply: the next is a reply of its own (a path left behind would
  // have the next 200 stored as this request's picture).
  s->cache_path.clear();
  s->cache_copy_served = 0;
  s->revalidation_state = 0;
  s->first_chunk_seen = 0;
  give_back_request_room(s);
  // Without a server connection the browser's connection lives on only for a request it has
  // already begun to send.
  if (s->server_socket <= 0 && bytes_waiting(s->client_socket) <= 0) {
    close_quietly(s, "fd_close disconect 3");
    return;
  }
  session_wait_began(s);  // for the next request
  arm_session(s);
}

}  // namespace qp

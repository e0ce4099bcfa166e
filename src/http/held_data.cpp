// Held data and file sending: the browser flush, the server flush, the FTP flush and the
// file-send message, each on the write event of its message.
#include "http/held_data.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "cache/cache.h"
#include "content/content_types.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "http/exchange.h"
#include "http/fetch.h"
#include "http/framing.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "http/session_timeouts.h"
#include "platform/files.h"

namespace qp {
namespace {

std::array<char, FILE_BLOCK> file_block;

// After a partial send: the unsent rest of the held bytes moves to the front.
void keep_rest(HttpSession* s, int sent) {
  int rest = s->request_length - sent;
  std::memmove(s->request_text.data(), s->request_text.data() + sent, static_cast<std::size_t>(rest));
  s->request_text.data()[static_cast<std::size_t>(rest)] = '\0';
  s->request_length = rest;
}

void trace_cleared(const char* format, int sent, const HttpSession* s) {
  trace_linef(format, sent, s->request_length, static_cast<int>(s->client_socket), static_cast<int>(s->server_socket));
}

// Re-arms the file-send message; false (the session closed) when that fails.
bool rearm_file_send(HttpSession* s) {
  if (register_socket(s->client_socket, http_listener_window, MSG_FILE_SEND, EVENTS_BLOCKED) != 0) {
    close_session(s);
    return false;
  }
  return true;
}

}  // namespace

int hold_unsent(HttpSession* s, const char* data, int length, int sent) {
  int rest = length - sent;
  if (rest < 0) rest = 0;
  if (rest > static_cast<int>(REQUEST_BUFFER) - 1) rest = static_cast<int>(REQUEST_BUFFER) - 1;
  std::memmove(s->request_text.data(), data + sent, static_cast<std::size_t>(rest));
  s->request_text.data()[static_cast<std::size_t>(rest)] = '\0';
  s->request_length = rest;
  return rest;
}

void browser_flush(Socket client_socket) {
  HttpSession* s = session_by_client_socket(client_socket);
  if (!s) return;
  trace_linef("Got FD_WRITE for buffered socket %d", client_socket);
  trace_line("flush write");
  int sent = send_socket(client_socket, s->request_text.data(), s->request_length);
  if (sent > 0) note_session_moved(s);
  if (sent < 0) {
    int error = last_error();
    if (error == WSAEWOULDBLOCK) {
      trace_line("still can't write");
      register_socket(client_socket, http_listener_window, MSG_BROWSER_FLUSH, EVENTS_BLOCKED);
      return;
    }
    trace_linef("Got send error errno is %d", error);
    close_session(s);
    return;
  }
  if (sent == s->request_length) {
    trace_line("All cleared");
    s->request_length = 0;
    s->browser_blocked = 0;
    if (s->session_kind & SESSION_TUNNEL) give_back_request_room(s);
    // Both sides are read again: the browser as much as the server.
    if (!(s->session_kind & SESSION_TUNNEL) && s->reply_frame.phase == FRAME_DONE)
      exchange_over(s);
    else
      arm_session(s);
    return;
  }
  trace_line("not all cleared");
  keep_rest(s, sent);
  register_socket(client_socket, http_listener_window, MSG_BROWSER_FLUSH, EVENTS_BLOCKED);
}

void server_flush(Socket server_socket) {
  HttpSession* s = session_by_server_socket(server_socket);
  if (!s) return;
  trace_line("flush write");
  int sent = send_socket(server_socket, s->request_text.data(), s->request_length);
  if (sent > 0) note_session_moved(s);
  if (sent < 0 && last_error() == WSAEWOULDBLOCK) {
    register_socket(server_socket, http_listener_window, MSG_SERVER_FLUSH, EVENTS_BLOCKED);
    return;
  }
  trace_cleared("cleared %d %d:%d:%d", sent, s);
  if (sent < 0 || sent == s->request_length) {
    // A send error ends the flush as if everything had gone; the close that follows ends it.
    s->server_blocked = 0;
    s->request_length = 0;
    if (s->protocol_state == 2) {
      fetch(s, nullptr, 0);
      return;
    }
    if (s->session_kind & SESSION_TUNNEL) give_back_request_room(s);
    // A tunnel's browser that closed while its bytes were held: its close goes on now.
    if ((s->session_kind & SESSION_TUNNEL) && s->browser_ended) shutdown_socket(server_socket, SD_SEND);
    arm_session(s);
    return;
  }
  keep_rest(s, sent);
  register_socket(server_socket, http_listener_window, MSG_SERVER_FLUSH, EVENTS_BLOCKED);
}

void ftp_flush(Socket client_socket) {
  HttpSession* s = session_by_client_socket(client_socket);
  if (!s) return;
  trace_line("flush write");
  int sent = send_socket(client_socket, s->request_text.data(), s->request_length);
  if (sent > 0) note_session_moved(s);
  if (sent < 0 && last_error() == WSAEWOULDBLOCK) {
    register_socket(client_socket, http_listener_window, MSG_FTP_FLUSH, EVENTS_BLOCKED);
    return;
  }
  trace_cleared("cleared %d %d:%d:%d", sent, s);
  if (sent < 0 || sent == s->request_length) {
    s->request_length = 0;
    register_socket(s->data_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE);
    return;
  }
  keep_rest(s, sent);
  register_socket(client_socket, http_listener_window, MSG_FTP_FLUSH, EVENTS_BLOCKED);
}

void file_send(Socket client_socket) {
  HttpSession* s = session_by_client_socket(client_socket);
  if (!s) return;
  trace_line("web flush");
  // start_serving_file keeps the file open for the whole sending; a sending set up without it
  // opens the file for this notification.
  File opened;
  int file = s->serve_handle;
  if (file == INVALID_FILE) {
    opened = File(s->serve_file.data(), FileMode::read);
    if (!opened.is_open()) return;
    file = opened.descriptor();
  }

  if (s->serving_file && s->serve_offset == -1) {
    if (!s->cache_copy_served) {
      char header[256];
      const char* name = s->serve_file.data();
      unsigned long size = static_cast<unsigned long>(static_cast<unsigned>(s->serve_size));
      // Labelled by extension: a browser refuses a style sheet or a script sent as a picture.
      int n = is_html_name(name)
                  ? std::snprintf(header, sizeof header,
                                  "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %lu\r\n\r\n", size)
                  : std::snprintf(header, sizeof header,
                                  "HTTP/1.0 200 OK\r\nServer: Quellport\r\nContent-Type: %s\r\n"
                                  "Accept-Ranges: bytes\r\nContent-Length: %lu\r\n\r\n",
                                  content_type_for(name), size);
      int sent = send_socket(client_socket, header, n);
      if (sent != n) {
        int error = sent < 0 ? last_error() : 0;
        if (error == WSAEWOULDBLOCK) rearm_file_send(s);
        return;
      }
    }
    s->serve_offset = 0;
  }

  for (;;) {
    long got = read_file_at(file, file_block.data(), file_block.size(), s->serve_offset);
    if (got <= 0) break;
    int sent = send_socket(client_socket, file_block.data(), static_cast<int>(got));
    if (sent < 0) {
      rearm_file_send(s);
      return;
    }
    trace_linef("cleared on %d %d:%d:%d", sent, static_cast<int>(got), static_cast<int>(client_socket), s->serve_offset);
    if (sent > 0) note_session_moved(s);
    s->serve_offset += sent;
    if (sent < got) {
      rearm_file_send(s);
      return;
    }
  }
  opened.close();
  end_file_serving(s);

  if (s->cache_copy_served) {
    // The copy answered the request: the browser's next one is read as after any reply.
    close_server_socket(s, "Closed %d pop");
    exchange_over(s);
    return;
  }
  set_dont_linger(s->client_socket);
  if (s->server_socket > 0) set_dont_linger(s->server_socket);
  close_session(s);
}

}  // namespace qp

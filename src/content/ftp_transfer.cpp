// The FTP gateway's data connection, in the order of its steps: opening it (passive: a
// connect to the server; active: a listening socket and PORT, taking a connection from the
// server only), asking for the transfer, moving the data to the browser or the listing file,
// and the end of the transfer, which needs both the data connection's close and the server's
// final reply.
#include <array>
#include <cstdio>
#include <string>

#include "cache/cache.h"
#include "content/content_types.h"
#include "content/ftp_gateway.h"
#include "content/ftp_session.h"
#include "content/ftp_url.h"
#include "content/local_web.h"
#include "content/temporary_file.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "http/held_data.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "services/relay_engine.h"

namespace qp {
namespace {

// Shared by all sessions, each use within one step.
std::array<char, FTP_READ + 1> data_buffer;

constexpr int FTP_LISTEN_BACKLOG = 500;

const char* listing_failure(const FtpProgress& p) {
  return p.passive ? "Cannot get directory list" : "Cannot get directory listing";
}

// Keeps what the browser did not take and waits for the FTP flush; the data connection is not
// read meanwhile (its close waits too, so nothing held is lost).
void hold_for_browser(HttpSession* s, const char* rest, int length) {
  hold_unsent(s, rest, length, 0);
  register_socket(s->client_socket, http_listener_window, MSG_FTP_FLUSH, EVENTS_BLOCKED);
  if (s->data_socket != INVALID_SOCKET)
    register_socket(s->data_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_CLOSE);
}

// The status line and headers in front of the file. False when the session was closed; a
// header the browser took only in part is held like data.
bool send_file_header(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  if (p.header_sent) return true;
  p.header_sent = true;
  std::string name = percent_decode(s->ftp_path.data());
  char header[256];
  int n = p.size >= 0 ? std::snprintf(header, sizeof header,
                                      "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                                      "Connection: close\r\n\r\n",
                                      content_type_for(name.c_str()), static_cast<long long>(p.size))
                      : std::snprintf(header, sizeof header,
                                      "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nConnection: close\r\n\r\n",
                                      content_type_for(name.c_str()));
  int sent = send_socket(s->client_socket, header, n);
  if (sent == n) return true;
  if (sent < 0 && last_error() != WSAEWOULDBLOCK) {
    close_session(s);
    return false;
  }
  hold_for_browser(s, header + (sent > 0 ? sent : 0), n - (sent > 0 ? sent : 0));
  return true;
}

// Listing mode: the block goes into the listing file, created with the first data.
bool keep_listing(HttpSession* s, const char* data, int length) {
  FtpProgress& p = ftp_progress(s);
  if (s->listing_file_handle == INVALID_FILE) {
    s->listing_file_handle = create_temporary_file("lst", s->listing_file.data(), s->listing_file.size());
    if (s->listing_file_handle == INVALID_FILE) {
      ftp_fail(s, HttpStatus::service_unavailable, listing_failure(p));
      return false;
    }
  }
  p.delivered += length;
  if (p.delivered > FTP_LISTING_LIMIT) {
    ftp_fail(s, HttpStatus::bad_gateway, "The directory listing is too long");
    return false;
  }
  if (write_file_all(s->listing_file_handle, data, static_cast<std::size_t>(length)) < 0) {
    ftp_fail(s, HttpStatus::service_unavailable, listing_failure(p));
    return false;
  }
  return true;
}

// Moves what the data connection has, block by block. False when the session was closed or
// data is held for the browser.
bool move_data(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  bool listing = s->listing_mode != 0;
  if (!listing && !send_file_header(s)) return false;
  if (s->request_length > 0) return false;  // the header waits for the browser
  // When neither the trace nor a listing looks at the bytes they move from one socket to the
  // other inside the system.
  bool move = !listing && !tracing_on();
  for (int block = 0; block < FTP_BLOCKS_PER_NOTIFICATION; ++block) {
    char* buffer = listing || !move ? data_buffer.data() : s->request_text.data();
    int sent = 0;
    int send_error = 0;
    bool batch = block + 1 < FTP_BLOCKS_PER_NOTIFICATION;
    int n = move ? move_stream_bytes(s->data_socket, s->client_socket, FTP_READ, buffer, &sent, &send_error, batch)
                 : recv_socket(s->data_socket, buffer, FTP_READ);
    if (n < 0) {
      int error = last_error();
      if (error != WSAEWOULDBLOCK) trace_linef(" FTPError is %d", error);
      break;  // the close notification ends a connection that failed
    }
    if (n == 0) {
      if (p.passive) trace_line("got 0 back from server");
      break;
    }
    if (listing) {
      if (!keep_listing(s, buffer, n)) return false;
      continue;
    }
    p.delivered += n;
    if (!move) {
      sent = send_socket(s->client_socket, buffer, n);
      send_error = sent < 0 ? last_error() : 0;
      if (sent < 0) sent = 0;
    }
    if (sent == n) {
      if (!move) trace_linef("wrote %d:%d", n, sent);
      if (!move && n < FTP_READ) break;
      continue;
    }
    if (send_error != 0 && send_error != WSAEWOULDBLOCK) {
      close_session(s);
      return false;
    }
    trace_linef(p.passive ? "pip full %d:%d" : "socket full 3 %d:%d", n, sent);
    // The mover left the rest at the front of the buffer; a copy is still where it was read.
    hold_for_browser(s, move ? buffer : buffer + sent, n - sent);
    return false;
  }
  register_socket(s->data_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE);
  return true;
}

}  // namespace

// ---- opening the data connection ----

void open_passive_data(HttpSession* s, std::string_view text) {
  FtpProgress& p = ftp_progress(s);
  std::uint32_t named = 0;
  std::uint16_t port = 0;
  if (!read_pasv_numbers(text, &named, &port)) {
    trace_line("error 1");
    ftp_fail(s, HttpStatus::bad_gateway, html_escape(text).c_str());
    return;
  }
  // Only the port is taken: the data connection goes where the control connection goes, so a
  // server cannot send the proxy to another host.
  std::string server = format_ipv4(p.server.address);
  trace_linef("got %s %d", server.c_str(), port);
  if (named != p.server.address) trace_linef("227 named %s, not the server's address", format_ipv4(named).c_str());
  Socket socket = open_stream_socket();
  if (socket == INVALID_SOCKET) {
    trace_line("error 2");
    close_session(s);
    return;
  }
  s->data_socket = socket;
  count_socket(socket);
  if (register_socket(socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_CONNECTING) != 0) {
    trace_line("error 4");
    close_session(s);
    return;
  }
  s->protocol_state = FTP_DATA_CONNECTING;
  if (connect_socket(socket, make_addr(p.server.address, port)) == 0 || last_error() == WSAEWOULDBLOCK) return;
  int error = last_error();
  trace_line("error 5");
  char page[64];
  std::snprintf(page, sizeof page, "Cannot connect to site [errno=%d]", error);
  ftp_fail(s, HttpStatus::bad_gateway, page);
}

void open_active_data(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  Socket listener = open_stream_socket();
  if (listener == INVALID_SOCKET) {
    close_session(s);
    return;
  }
  s->data_socket = listener;
  count_socket(listener);
  p.data_listening = true;
  if (bind_socket(listener, make_addr(0, 0)) != 0) {
    ftp_fail(s, HttpStatus::service_unavailable, "Can't bind data socket...");
    return;
  }
  SockAddr4 bound;
  if (listen_socket(listener, FTP_LISTEN_BACKLOG) != 0 || socket_name(listener, &bound) != 0 ||
      register_socket(listener, http_listener_window, MSG_HTTP_SOCKET, FD_ACCEPT | FD_CLOSE) != 0) {
    close_session(s);
    return;
  }
  std::uint32_t outward = parse_ipv4(address_seen_by_peer(s->server_socket).c_str());
  if (outward == INADDR_NONE_NET) outward = 0;
  std::string command = "PORT " + port_argument(outward, net_to_host16(bound.port)) + "\r\n";
  send_ftp_command(s, command, FTP_DATA_ASKED, "sent <PORT>");
}

void close_data_socket(HttpSession* s) {
  if (s->data_socket == INVALID_SOCKET || s->data_socket == 0) return;
  trace_linef("Closing socket %d", static_cast<int>(s->data_socket));
  close_counted_socket(s->data_socket);
  s->data_socket = INVALID_SOCKET;
  ftp_progress(s).data_listening = false;
}

void ask_for_transfer(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  if (s->listing_mode) {
    if (!send_ftp_command(s, "TYPE A\r\n", FTP_TRANSFER_ASKED, "sent TYPE")) return;
    std::size_t length = std::strlen(s->ftp_path.data());
    if (length == 0 || s->ftp_path[length - 1] != '/') {
      s->ftp_path.data()[length] = '/';  // the start left room for it
      s->ftp_path.data()[length + 1] = '\0';
    }
    s->listing_file.clear();
    send_ftp_command(s, "LIST " + percent_decode(s->ftp_path.data()) + "\r\n", FTP_TRANSFER_ASKED, "sent LIST");
  } else {
    send_ftp_command(s, "RETR " + percent_decode(s->ftp_path.data()) + "\r\n", FTP_TRANSFER_ASKED,
                     p.passive ? "sent pop3 retrieve" : "sent <RETR>");
  }
  // Until the transfer starts only the data connection's end matters.
  if (s->in_use && !p.data_listening && s->data_socket != INVALID_SOCKET)
    register_socket(s->data_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_CLOSE);
}

// ---- the transfer ----

void transfer_step(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  if (s->request_length == 0 && !p.data_listening && s->data_socket != INVALID_SOCKET) {
    if (!move_data(s) && !s->in_use) return;
  }
  // The control connection: the final reply may come before the data ends, or after.
  if (s->server_socket == INVALID_SOCKET) return;
  if (read_control(s, "FTP server sent (wrong socket) ") < 0) return;
  while (s->in_use && s->protocol_state == FTP_TRANSFERRING && !p.reply.empty()) {
    FtpReply reply = read_ftp_reply(p.reply);
    if (reply.code == FTP_REPLY_INCOMPLETE) {
      if (p.reply.size() >= FTP_REPLY_LIMIT) ftp_fail(s, HttpStatus::bad_gateway, "The FTP server's reply is too long");
      return;
    }
    std::string whole = p.reply.substr(0, reply.length);
    p.reply.erase(0, reply.length);
    transfer_reply(s, reply.code, whole);
  }
}

void transfer_reply(HttpSession* s, int code, std::string_view reply) {
  FtpProgress& p = ftp_progress(s);
  if (code < 200) return;  // a mark, not an end
  p.final_code = code;
  if (code > 299) {
    ftp_fail_with_reply(s, code, reply);
    return;
  }
  if (code == 226) trace_line("got a transfer complete");
  finish_when_complete(s);
}

void finish_when_complete(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  if (!s->in_use || !p.data_ended || p.final_code == 0 || s->request_length > 0) return;
  if (s->listing_mode) {
    if (s->listing_file[0] == '\0' && s->server_socket != INVALID_SOCKET) {
      send_ftp_command(s, "CWD " + percent_decode(s->ftp_path.data()) + "\r\n", FTP_FOLDER_CHECK);
      return;
    }
    serve_listing_page(s);
    return;
  }
  if (!p.header_sent) {
    // Nothing came: an empty file.
    if (p.size < 0) p.size = 0;
    if (!send_file_header(s)) return;
    if (s->request_length > 0) return;  // the header waits for the browser; the flush comes back here
  }
  if (p.size >= 0 && p.delivered != p.size) {
    trace_linef("FTP transfer of %lld bytes ended after %lld", static_cast<long long>(p.size),
                static_cast<long long>(p.delivered));
    ftp_fail(s, HttpStatus::bad_gateway, "The FTP transfer ended early");
    return;
  }
  trace_line("fd_close disconect 6");
  set_dont_linger(s->client_socket);
  close_session(s);
}

void serve_listing_page(HttpSession* s) {
  // The control connection has done its part; the page goes out on its own.
  close_server_socket(s, "closed %d pop");
  close_data_socket(s);
  if (s->listing_file_handle != INVALID_FILE) close_listing_file(s);
  s->protocol_state = FTP_SERVING_PAGE;
  s->serve_offset = 0;
  s->serving_file = 0;
  s->cache_copy_served = 0;
  if (build_listing_page(s) && start_serving_file(s)) return;
  trace_line("fd_close disconect 4");
  close_session(s);
}

// ---- the data connection's events ----

void ftp_data_connected(HttpSession* s, int error) {
  if (s->protocol_state != FTP_DATA_CONNECTING) {
    register_socket(s->data_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE);
    return;
  }
  ftp_progress(s).last_activity = tick_count();
  if (error != 0) {
    trace_line("error 6");
    char page[64];
    std::snprintf(page, sizeof page, "Cannot connect to site [errno=%d]", error);
    ftp_fail(s, HttpStatus::bad_gateway, page);
    return;
  }
  trace_line("Data port connected...");
  ask_for_transfer(s);
}

void ftp_data_accept(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  p.last_activity = tick_count();
  Socket listener = s->data_socket;
  SockAddr4 peer;
  Socket accepted = accept_socket(listener, &peer);
  if (accepted == INVALID_SOCKET) {
    if (last_error() == WSAEWOULDBLOCK) return;
    status_list_line(" Connection broken", CAT_ERROR);
    trace_linef("lost circuit errno=%d", last_error());
    close_session(s);
    return;
  }
  // Only the server may bring the file: anyone else who finds the port is turned away.
  if (peer.address != p.server.address) {
    trace_linef("refused data connection from %s", format_ipv4(peer.address).c_str());
    close_socket(accepted);
    return;
  }
  s->data_socket = accepted;
  p.data_listening = false;
  close_counted_socket(listener);
  count_socket(accepted);
  set_send_buffer(accepted, 0);
  register_socket(accepted, http_listener_window, MSG_HTTP_SOCKET,
                  s->protocol_state == FTP_TRANSFERRING ? EVENTS_READ_CLOSE : EVENTS_CLOSE);
}

void ftp_data_closed(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  p.last_activity = tick_count();
  trace_linef("remote ftp close %d", static_cast<int>(s->data_socket));
  if (p.data_listening) {
    close_session(s);
    return;
  }
  if (s->protocol_state == FTP_DATA_CONNECTING) {
    ftp_fail(s, HttpStatus::bad_gateway, "Cannot connect to site");
    return;
  }
  if (s->request_length > 0) {
    // Bytes still wait for the browser; the flush reads the data socket again, and the close
    // is seen once more.
    trace_line("pospone close because data is waiting to go to browser");
    return;
  }
  close_counted_socket(s->data_socket);
  s->data_socket = INVALID_SOCKET;
  p.data_ended = true;
  if (s->listing_file_handle != INVALID_FILE) close_listing_file(s);
  trace_line(s->listing_mode ? "fd_close disconect 5" : "fd_close disconect 6");
  finish_when_complete(s);
}

}  // namespace qp

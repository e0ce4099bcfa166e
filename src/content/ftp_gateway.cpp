// The FTP gateway's control connection, in the order of its steps: the start (line, URL,
// lookup, connect), the login, the data-connection request, the transfer request and the
// 550 fallback to a listing, in both data-connection styles; the watch that ends sessions
// whose server went silent.
#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "content/ftp_gateway.h"
#include "content/ftp_session.h"
#include "content/ftp_url.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "core/timeouts.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "http/pages.h"
#include "platform/clock.h"

namespace qp {
namespace {

std::unordered_map<const HttpSession*, FtpProgress> progress_of;
std::uintptr_t watch_timer = 0;
// Shared by all sessions, each use within one step.
std::array<char, FTP_READ + 1> control_buffer;

bool passive(HttpSession* s) { return ftp_progress(s).passive; }

template <std::size_t N>
void copy_text(OnDemand<N>& field, std::string_view text) {
  std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field.data(), text.data(), n);
  field.data()[n] = '\0';
}

// The settings are read at each use, so a change reaches the next command.
std::string login_user(HttpSession* s) {
  if (s->url_user[0] != '\0') return s->url_user.data();
  return read_text("ProxyServices", "ftpusername", "anonymous", 256);
}

std::string login_password(HttpSession* s) {
  if (s->url_password[0] != '\0') return s->url_password.data();
  return read_text("ProxyServices", "ftppassword", "quellport@", 256);
}

HttpStatus status_for_reply(int code) {
  if (code == 550) return HttpStatus::not_found;
  if (code == 530) return HttpStatus::forbidden;
  return HttpStatus::bad_gateway;
}

// ---- the watch ----

void watch(Hwnd, unsigned, std::uintptr_t, std::uint32_t) {
  std::uint32_t now = tick_count();
  std::vector<HttpSession*> silent;
  for (auto it = progress_of.begin(); it != progress_of.end();) {
    HttpSession* s = const_cast<HttpSession*>(it->first);
    if (!record_exists(s) || !s->in_use || !(s->session_kind & SESSION_FTP)) {
      it = progress_of.erase(it);
      continue;
    }
    // A dial has its own time-outs; a page on its way is the file sending's.
    if (!s->waiting_for_line && s->protocol_state != FTP_SERVING_PAGE &&
        now - it->second.last_activity >= wait_limit_ms(Wait::server))
      silent.push_back(s);
    ++it;
  }
  for (HttpSession* s : silent) {
    if (!s->in_use) continue;
    trace_linef("FTP session %d timed out in state %d", static_cast<int>(s->client_socket), s->protocol_state);
    ftp_fail(s, HttpStatus::gateway_timeout, "The FTP server did not answer in time");
  }
  if (progress_of.empty() && watch_timer != 0) {
    kill_timer(0, watch_timer);
    watch_timer = 0;
  }
}

void start_watch() {
  if (watch_timer == 0) watch_timer = set_timer(0, 0, FTP_WATCH_PERIOD_MS, watch);
}

// ---- the start ----

void connect_to(HttpSession* s, std::uint32_t address) {
  close_server_socket(s, "closed %d pop");
  Socket socket = open_stream_socket();
  if (socket == INVALID_SOCKET) {
    close_session(s);
    return;
  }
  s->server_socket = socket;
  count_socket(socket);
  set_no_delay(socket, true);
  if (register_socket(socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_CONNECTING) != 0) {
    close_session(s);
    return;
  }
  s->protocol_state = FTP_CONNECTING;
  if (connect_socket(socket, make_addr(address, s->port)) == 0 || last_error() == WSAEWOULDBLOCK) return;
  char text[64];
  std::snprintf(text, sizeof text, "Cannot connect to site [errno=%d]", last_error());
  ftp_fail(s, HttpStatus::bad_gateway, text);
}

void start(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  p = FtpProgress{};
  p.passive = read_int("ProxyServices", "ftpusepasive", 1) == 1;
  p.last_activity = tick_count();
  start_watch();

  // 1. Host, port, login and path from the URL as the browser wrote it. A restart (after a
  // dial, or a connect the server dropped) reads the same request text again.
  // (The dispatcher's host token says the same, but decoded and cut at "/", and its port is 21.)
  FtpUrl url;
  bool readable = read_ftp_url(s->request_text.data(), &url);
  // Room for the "/" a listing adds.
  if (!readable || url.path.size() + 1 >= s->ftp_path.size() || url.host.size() >= s->host_name.size()) {
    ftp_fail(s, HttpStatus::bad_request, "Bad FTP request");
    return;
  }
  copy_text(s->host_name, url.host);
  s->port = static_cast<std::uint16_t>(url.port);
  copy_text(s->ftp_path, url.path);
  copy_text(s->url_user, url.user);
  copy_text(s->url_password, url.password);
  s->listing_mode = 0;
  s->waiting_for_line = 0;
  s->request_length = 0;  // the request is taken: nothing is held for the browser yet

  // 2. The line.
  int line = bring_line_up();
  if (!s->in_use) return;  // the dialler's waits run other handlers
  if (line == DIAL_IN_PROGRESS) {
    trace_line("dialup busy");
    s->waiting_for_line = 1;
    return;
  }
  if (line != LINE_UP) {
    error_page(s, HttpStatus::service_unavailable, "Cannot connect to internet");
    trace_line("dialup failed");
    close_session(s);
    fail_waiting_requests();
    return;
  }
  trace_line(p.passive ? "dialup OK" : "dialup ok");
  arm_inactivity_countdown();

  // 3. to 5.
  std::uint32_t address = parse_ipv4(s->host_name.data());
  if (address != INADDR_NONE_NET) {
    connect_to(s, address);
    return;
  }
  s->protocol_state = FTP_RESOLVING;
  s->host_entry.clear();
  LookupHandle handle = async_get_host_by_name(http_listener_window, MSG_HTTP_LOOKUP, s->host_name.data(),
                                               s->host_entry.data(), static_cast<int>(s->host_entry.size()));
  if (handle == 0) {
    close_session(s);
    return;
  }
  s->lookup_handle = handle;
}

// 6. The lookup answered (a failed one is answered by the listener with "Cannot resolve").
void resolved(HttpSession* s) {
  s->lookup_handle = 0;
  HostEntry entry;
  std::memcpy(&entry, s->host_entry.data(), sizeof entry);
  std::uint32_t address = host_entry_address(s->host_entry.data(), 0);
  if (entry.address_length <= 0 || address == INADDR_NONE_NET) {
    ftp_fail(s, HttpStatus::bad_gateway, "Cannot locate site");
    return;
  }
  connect_to(s, address);
}

// State 2: the control connection is up.
void control_connected(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  if (peer_name(s->server_socket, &p.server) != 0) {
    close_session(s);
    return;
  }
  if (register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE) != 0) {
    close_session(s);
    return;
  }
  s->protocol_state = FTP_GREETING;
  p.reply.clear();
}

// ---- the replies, state by state ----

void send_type_i(HttpSession* s) {
  send_ftp_command(s, "TYPE I\r\n", passive(s) ? FTP_PASSIVE_TYPE_SENT : FTP_ACTIVE_TYPE_SENT,
                   passive(s) ? nullptr : "sent TYPE");
}

// After the size is known (or not): the data connection.
void ask_for_data_connection(HttpSession* s) {
  if (passive(s)) {
    if (send_ftp_command(s, "PASV\r\n", FTP_DATA_ASKED)) trace_line("sent pasive command");
  } else {
    open_active_data(s);
  }
}

void logged_in(HttpSession* s) {
  trace_line("FTP 200-300 ");
  send_type_i(s);
}

void on_reply(HttpSession* s, int code, std::string_view reply, std::string_view text) {
  FtpProgress& p = ftp_progress(s);
  bool ok = code >= 200 && code <= 299;
  switch (s->protocol_state) {
    case FTP_GREETING:
      if (code == 220)
        send_ftp_command(s, "USER " + login_user(s) + "\r\n", FTP_USER_SENT);
      else
        close_session(s);  // a server that does not greet gets no page
      return;
    case FTP_USER_SENT:
      if (ok)
        logged_in(s);
      else if (code >= 300 && code <= 399)
        send_ftp_command(s, "PASS " + login_password(s) + "\r\n", FTP_PASS_SENT);
      else
        ftp_fail_with_reply(s, code, reply);
      return;
    case FTP_PASS_SENT:
      if (ok)
        logged_in(s);
      else
        ftp_fail_with_reply(s, code, reply);
      return;
    case FTP_PASSIVE_TYPE_SENT:
    case FTP_ACTIVE_TYPE_SENT:
      // The size first, for the browser's Content-Length.
      if (ok)
        send_ftp_command(s, "SIZE " + percent_decode(s->ftp_path.data()) + "\r\n", FTP_SIZE_SENT);
      else
        ftp_fail_with_reply(s, code, reply);
      return;
    case FTP_SIZE_SENT:
      // Any answer will do: a folder, or a server without SIZE, has no size.
      p.size = read_size_reply(code, text);
      ask_for_data_connection(s);
      return;
    case FTP_DATA_ASKED:
      if (!ok)
        ftp_fail_with_reply(s, code, reply);
      else if (passive(s))
        open_passive_data(s, text);
      else
        ask_for_transfer(s);
      return;
    case FTP_DATA_CONNECTING:
      if (code >= 400) ftp_fail_with_reply(s, code, reply);
      return;
    case FTP_TRANSFER_ASKED:
      // 125 starts a transfer in either style: the server has its data connection already.
      if (code == 150 || code == 125) {
        s->protocol_state = FTP_TRANSFERRING;
        if (!s->listing_mode && p.size < 0) p.size = read_size_reply(code, text);
        register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE);
        if (s->data_socket != INVALID_SOCKET)
          register_socket(s->data_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_ACCEPT_CLOSE);
        finish_when_complete(s);
      } else if (code == 550 && !s->listing_mode) {
        // Not a file: perhaps a folder, whose listing is asked for once.
        s->listing_mode = 1;
        p.refusal = std::string(reply);
        p.size = -1;
        p.data_ended = false;
        close_data_socket(s);
        ask_for_data_connection(s);
      } else if (ok) {
        // 230 and the like: not what this state waits for.
        if (register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE) != 0)
          ftp_fail(s, HttpStatus::bad_gateway, "Can't select socket");
      } else {
        ftp_fail_with_reply(s, code, reply);
      }
      return;
    case FTP_TRANSFERRING:
      transfer_reply(s, code, reply);
      return;
    case FTP_FOLDER_CHECK:
      // Servers list a path that is not there as empty, just like an empty folder.
      if (ok)
        serve_listing_page(s);
      else
        ftp_fail_with_reply(s, 550, p.refusal);
      return;
    default:
      return;  // not expected now: ignored
  }
}

// Every state that reads the control connection: collect, then take each whole reply in turn
// (a server may send two at once, as after TYPE A and LIST).
void control_step(HttpSession* s) {
  trace_line("SEND STATE - received command from server:-");
  int got = read_control(s, "FTP server sent ");
  if (got < 0) return;
  FtpProgress& p = ftp_progress(s);
  int state = s->protocol_state;
  while (s->in_use && s->protocol_state == state && !p.reply.empty()) {
    trace_line("In GetCode: got", p.reply.data(), static_cast<long>(p.reply.size()));
    FtpReply reply = read_ftp_reply(p.reply);
    if (reply.code == FTP_REPLY_INCOMPLETE) {
      if (!ends_with_line_end(p.reply))
        trace_line("In GetCode: it is NOT CRLF terminated - need more");
      else
        trace_line("In GetCode: multi-line response - need more");
      if (p.reply.size() >= FTP_REPLY_LIMIT) {
        ftp_fail(s, HttpStatus::bad_gateway, "The FTP server's reply is too long");
        return;
      }
      trace_line("FTP need more ");
      register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE);
      return;
    }
    trace_line("In GetCode: it is CRLF terminated");
    std::string whole = p.reply.substr(0, reply.length);
    std::size_t text_at = static_cast<std::size_t>(reply.text.data() - p.reply.data());
    std::string_view text = std::string_view(whole).substr(text_at, reply.text.size());
    p.reply.erase(0, reply.length);
    on_reply(s, reply.code, whole, text);
    // A reply that moved the session on leaves what follows to the new state.
    state = s->protocol_state;
  }
  if (s->in_use && s->server_socket != INVALID_SOCKET)
    register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE);
}

}  // namespace

// ---- shared steps ----

FtpProgress& ftp_progress(HttpSession* s) { return progress_of[s]; }

bool send_ftp_command(HttpSession* s, const std::string& command, int next_state, const char* trace) {
  int n = static_cast<int>(command.size());
  if (send_socket(s->server_socket, command.data(), n) != n) {
    close_session(s);
    return false;
  }
  trace_line("FTP sent to server: ", command.data(), n);
  if (trace) trace_line(trace);
  s->protocol_state = next_state;
  register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_CLOSE);
  return true;
}

void ftp_fail(HttpSession* s, HttpStatus status, const char* text) {
  if (!s->in_use) return;
  if (!ftp_progress(s).header_sent) {
    if (!error_page(s, status, text)) return;
  } else if (s->client_socket > 0) {
    set_linger(s->client_socket, 0);
  }
  close_session(s);
}

void ftp_fail_with_reply(HttpSession* s, int code, std::string_view reply) {
  ftp_fail(s, status_for_reply(code), html_escape(reply).c_str());
}

int read_control(HttpSession* s, const char* trace) {
  int n = recv_socket(s->server_socket, control_buffer.data(), FTP_READ);
  if (n < 0) {
    int error = last_error();
    if (error == WSAEWOULDBLOCK) return 0;
    trace_linef(" FTPError is %d", error);
    close_session(s);
    return -1;
  }
  // 0: the server closed; its close notification follows.
  if (n == 0) return 0;
  trace_line(trace, control_buffer.data(), n);
  ftp_progress(s).reply.append(control_buffer.data(), static_cast<std::size_t>(n));
  return 1;
}

// ---- entries ----

void ftp_gateway(HttpSession* s, const char* host, int) {
  if (!s || !s->in_use) return;
  FtpProgress& p = ftp_progress(s);
  p.last_activity = tick_count();
  // Read at each step, so that switching the gateway off stops even a session under way.
  if (read_int("ProxyServices", "useftp", 1) == 0) {
    if (!p.header_sent) {
      if (!message_page(s, HttpStatus::not_implemented, "FTP access is disabled by your system administrator..."))
        return;
    } else {
      set_linger(s->client_socket, 0);
    }
    close_session(s);
    return;
  }
  if (host) {
    start(s);
    return;
  }
  switch (s->protocol_state) {
    case FTP_RESOLVING:
      resolved(s);
      break;
    case FTP_CONNECTING:
      control_connected(s);
      break;
    case FTP_TRANSFERRING:
      transfer_step(s);
      break;
    case FTP_SERVING_PAGE:
      break;
    default:
      control_step(s);
      break;
  }
}

void ftp_control_closed(HttpSession* s) {
  FtpProgress& p = ftp_progress(s);
  p.last_activity = tick_count();
  trace_linef("FTP control connection %d closed", static_cast<int>(s->server_socket));
  if (s->protocol_state == FTP_TRANSFERRING && p.final_code >= 200 && p.final_code <= 299) {
    // The transfer was answered; its data may still be coming.
    close_server_socket(s, "closed %d pop");
    return;
  }
  if (s->protocol_state == FTP_GREETING) {
    close_session(s);
    return;
  }
  ftp_fail(s, HttpStatus::bad_gateway, "The FTP server closed the connection");
}

}  // namespace qp

// Request dispatch, in the order of its steps: collect the head, judge it, frame its body, run
// the access checks, then the local web server and the cache (GET), and otherwise hand it to
// the fetch, rewritten for the web server or as written for the upstream proxy.
#include "http/dispatch.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/checks.h"
#include "cache/cache.h"
#include "content/local_web.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "http/exchange.h"
#include "http/framing.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "http/origin_request.h"
#include "http/pages.h"
#include "http/request_parser.h"
#include "logging/connection_log.h"

namespace qp {
namespace {

// The first line of the request text, CR included; shared, used within one step.
std::array<char, REQUEST_BUFFER> request_line;

// Token slots by nesting depth: a dispatch may run inside another (a handler pumping the
// queue), and each needs its own until it returns.
std::vector<std::unique_ptr<TokenSlots>> slot_stack;
std::size_t slot_depth = 0;

class SlotsInUse {
 public:
  SlotsInUse() {
    if (slot_depth == slot_stack.size()) slot_stack.push_back(std::make_unique<TokenSlots>());
    slots_ = slot_stack[slot_depth++].get();
    for (auto& slot : *slots_) slot[0] = '\0';
  }
  ~SlotsInUse() { --slot_depth; }
  SlotsInUse(const SlotsInUse&) = delete;
  SlotsInUse& operator=(const SlotsInUse&) = delete;
  TokenSlots& slots() { return *slots_; }

 private:
  TokenSlots* slots_;
};

bool equal_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool web_scheme(const char* scheme) { return equal_nocase(scheme, "http:") || equal_nocase(scheme, "https:"); }

// Copies the first line of the session's request text (up to, not including, its line feed).
const char* copy_request_line(const HttpSession* s) {
  const char* text = s->request_text.data();
  const char* lf = std::strchr(text, '\n');
  std::size_t n = lf ? static_cast<std::size_t>(lf - text) : std::strlen(text);
  if (n > request_line.size() - 1) n = request_line.size() - 1;
  std::memcpy(request_line.data(), text, n);
  request_line[n] = '\0';
  return request_line.data();
}

// A picture's request line holds ".GIF", ".JPG" or ".BMP" in any case, then a space, "?" or
// "%". One pass over the line, from dot to dot.
bool is_image(const char* line) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  for (const char* dot = std::strchr(line, '.'); dot; dot = std::strchr(dot + 1, '.')) {
    char a = lower(dot[1]);
    if (a == '\0') return false;
    char b = lower(dot[2]);
    char c = b ? lower(dot[3]) : '\0';
    bool picture = (a == 'g' && b == 'i' && c == 'f') || (a == 'j' && b == 'p' && c == 'g') ||
                   (a == 'b' && b == 'm' && c == 'p');
    if (picture && (dot[4] == ' ' || dot[4] == '?' || dot[4] == '%')) return true;
  }
  return false;
}

// The part of the request line after its first "//", cut before " HTTP/" (and before the line's
// carriage return, which must not reach a Location header), without a user name and password.
std::string request_url(const char* line) {
  const char* start = std::strstr(line, "//");
  start = start ? start + 2 : line;
  std::string url(start);
  std::size_t cut = url.find(" HTTP/");
  if (cut != std::string::npos) url.resize(cut);
  while (!url.empty() && (url.back() == '\r' || url.back() == '\n')) url.pop_back();
  if (start != line) {
    std::size_t authority_end = url.find_first_of("/?#");
    std::size_t at = url.substr(0, authority_end).rfind('@');
    if (at != std::string::npos) url.erase(0, at + 1);
  }
  return url;
}

void set_redirect_url(HttpSession* s, const char* scheme, const std::string& url) {
  std::string text = std::string(scheme) + "//" + url;
  std::size_t n = text.size() < s->redirect_url.size() - 1 ? text.size() : s->redirect_url.size() - 1;
  std::memcpy(s->redirect_url.data(), text.data(), n);
  s->redirect_url.data()[n] = '\0';
}

// "proxyname" without a leading "http:" or "https:", the slashes after it, and any path.
std::string proxy_host(std::string* name_out) {
  std::string name = read_text("ProxyServices", "proxyname", "", 32767);
  if (name_out) *name_out = name;
  std::size_t at = 0;
  if (begins_with_nocase(name.c_str(), static_cast<int>(name.size()), "http:")) at = 5;
  else if (begins_with_nocase(name.c_str(), static_cast<int>(name.size()), "https:")) at = 6;
  while (at < name.size() && name[at] == '/') ++at;
  std::string host = name.substr(at);
  std::size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  return host;
}

bool use_proxy() { return read_int("ProxyServices", "useproxy", 0) != 0; }

// Answers a request the proxy will not carry and ends the connection.
void refuse(HttpSession* s, HttpStatus status, const char* text) {
  if (!error_page(s, status, text)) return;
  discard_browser_bytes(s);
  close_session(s);
}

void bad_request(HttpSession* s) { refuse(s, HttpStatus::bad_request, "Bad request"); }

// The head as it goes on, in place of the request text; false when it no longer fits (the
// browser has had its page).
bool set_forwarded_head(HttpSession* s, const std::string& head) {
  if (head.size() > REQUEST_BUFFER - 1) {
    refuse(s, HttpStatus::request_too_large, "Stack overflow");
    return false;
  }
  std::memcpy(s->request_text.data(), head.data(), head.size());
  s->request_text.data()[head.size()] = '\0';
  return true;
}

// The request as written goes to the upstream proxy (a CONNECT included: that proxy answers it),
// with this proxy's Via.
void fetch_via_proxy(HttpSession* s, const char* trace_text, int kind) {
  if (!set_forwarded_head(s, with_own_via(s->request_text.data()))) return;
  std::string name;
  std::string host = proxy_host(&name);
  int port = read_int("ProxyServices", "proxyport", 8080);
  trace_line(trace_text, name.data(), static_cast<long>(name.size()));
  s->session_kind = kind | SESSION_UPSTREAM;
  s->protocol_state = 0;
  s->body_length = 0;
  keep_saved_request(s);
  fetch(s, host.c_str(), port);
}

// A request for a web server: rewritten to the origin form with the Host of its URL and this
// proxy's Via, then fetched from the host and port of the URL.
void fetch_direct(HttpSession* s, const char* authority_token, const char* scheme, const char* trace_text) {
  std::string host;
  int port = 80;
  std::string authority = authority_of(authority_token);
  split_authority(authority, host, port, equal_nocase(scheme, "ftp:") ? 21 : 80);
  std::string head = with_own_via(origin_request(s->request_text.data(), authority));
  if (!set_forwarded_head(s, head)) return;
  trace_line(trace_text, s->request_text.data(), static_cast<long>(head.size()));
  s->session_kind = SESSION_FETCH;
  s->body_length = 0;
  s->protocol_state = 0;
  keep_saved_request(s);
  fetch(s, host.c_str(), port);
}

// The FTP path: from the first "/" after the host to the first space or line end, as
// received, or "/" when that is empty.
void set_ftp_path(HttpSession* s) {
  const char* text = s->request_text.data();
  const char* slashes = std::strstr(text, "//");
  // The host ends at the first "/", space or line end; only a "/" starts a path.
  const char* path = slashes ? std::strpbrk(slashes + 2, "/ \r\n") : nullptr;
  if (path && *path != '/') path = nullptr;
  std::size_t n = 0;
  if (path) {
    const char* line_end = std::strpbrk(path, " \r\n");
    n = line_end ? static_cast<std::size_t>(line_end - path) : std::strlen(path);
  }
  if (n == 0) {
    std::snprintf(s->ftp_path.data(), s->ftp_path.size(), "/");
    return;
  }
  if (n > s->ftp_path.size() - 1) n = s->ftp_path.size() - 1;
  std::memcpy(s->ftp_path.data(), path, n);
  s->ftp_path.data()[n] = '\0';
}

void start_ftp(HttpSession* s, const char* authority_token) {
  set_ftp_path(s);
  trace_line("get command for ftp service");
  s->session_kind = SESSION_FTP;
  s->protocol_state = 0;
  // The gateway takes the token as written: its user name and password are its login.
  ftp_gateway(s, authority_token, 21);
}

void cache_hit() {
  trace_line("cache hit");
  status_list_line(" Cache hit", CAT_HTTP);
}

void log_blocked(HttpSession* s) { log_web_connection(s->client_address_text.data(), "Request blocked"); }

// The access checks every request passes, whatever its method, in their order: the allowed
// sites on the host the fetch will use, then the restrictions on the URL. A scheme (GET only)
// sets the redirect URL between the two. True when refused: the check has answered the
// browser and closed the session.
bool refused_by_access(HttpSession* s, const std::string& host, const char* scheme, const std::string& url) {
  if (allowed_sites_check(s, host.c_str()) == 1) {
    log_blocked(s);
    return true;
  }
  if (scheme) set_redirect_url(s, scheme, url);
  if (restriction_check(s, url.c_str()) == 1) {
    log_blocked(s);
    return true;
  }
  return false;
}

// GET, POST and HEAD: the request line goes to the status list (a GET's to the connection log
// as well, pictures left out), then the access checks, then (GET) the local web server and
// the cache, then the fetch.
void dispatch_web(HttpSession* s, TokenSlots& t, int method) {
  const char* line = copy_request_line(s);
  bool picture = method == METHOD_GET && is_image(line);
  if (!picture) status_list_line(line, CAT_HTTP);
  if (method == METHOD_GET && !picture)
    log_web_connection(s->client_address_text.data(), std::strlen(line) > 4 ? line + 4 : "");
  std::string url = request_url(line);
  if (refused_by_access(s, authority_of(t[1].data()), method == METHOD_GET ? t[0].data() : nullptr, url)) return;
  if (method == METHOD_GET && read_int("webserver", "use", 0) == 1 && local_web_server(s, METHOD_GET, t) == 1)
    return;
  bool web = web_scheme(t[0].data());
  if (use_proxy()) {
    if (method == METHOD_GET && web && cache_lookup(s, url.c_str()) == 1) {
      cache_hit();
      return;
    }
    fetch_via_proxy(s, method == METHOD_POST ? "get command via proxy service" : "get command via proxy service.....",
                    SESSION_FETCH);
    return;
  }
  if (web) {
    if (method == METHOD_GET && cache_lookup(s, url.c_str()) == 1) {
      cache_hit();
      return;
    }
    const char* trace_text = method == METHOD_GET    ? "get command"
                             : method == METHOD_POST ? "post command detected......"
                                                     : "get command.........";
    fetch_direct(s, t[1].data(), t[0].data(), trace_text);
  } else if (equal_nocase(t[0].data(), "ftp:") && method != METHOD_POST) {
    start_ftp(s, t[1].data());
  } else {
    // Straight to a web server only these schemes can go.
    bad_request(s);
  }
}

void dispatch_connect(HttpSession* s, TokenSlots& t) {
  status_list_line(copy_request_line(s), CAT_HTTP);
  // The checks read the request text, which still holds the CONNECT (it is emptied below).
  std::string target = authority_of(t[0].data());
  if (refused_by_access(s, target, nullptr, target)) return;
  if (use_proxy()) {
    fetch_via_proxy(s, "connect cmd via proxy service", SESSION_FETCH | SESSION_TUNNEL);
    return;
  }
  std::string host;
  int port = 80;
  split_authority(target, host, port, 80);
  s->request_text.clear();
  s->body_length = 0;
  s->session_kind = SESSION_FETCH | SESSION_TUNNEL;
  s->protocol_state = 0;
  keep_saved_request(s);
  fetch(s, host.c_str(), port);
}

// Answers a request line no proxy can carry; true when it did.
bool refused_line(HttpSession* s) {
  int verdict = request_line_verdict(s);
  if (verdict == METHOD_UNKNOWN) {
    refuse(s, HttpStatus::not_implemented, "Unknown command");
    return true;
  }
  if (verdict == REQUEST_BAD) {
    bad_request(s);
    return true;
  }
  return false;
}

// A complete head in the request text, `length` bytes.
int dispatch_head(HttpSession* s, int length) {
  if (refused_line(s)) return 1;
  // A zero byte has no place in a head, and the head is handled as text.
  bool zero_byte = std::strlen(s->request_text.data()) != static_cast<std::size_t>(length);
  if (zero_byte ||
      !frame_request_body(s->request_frame, std::string_view(s->request_text.data(), static_cast<std::size_t>(length)))) {
    bad_request(s);
    return 1;
  }
  if (carries_own_via(std::string_view(s->request_text.data(), static_cast<std::size_t>(length)))) {
    // Forwarded once already: its upstream proxy leads back here. Refused at this second
    // pass, the request ends where it began instead of going round for ever.
    trace_line("request with this proxy's own Via");
    status_list_line(" Error - forwarding loop: the upstream proxy leads back to this proxy", CAT_ERROR);
    refuse(s, HttpStatus::loop_detected, "Forwarding loop: the upstream proxy leads back to this proxy");
    return 1;
  }
  SlotsInUse in_use;
  TokenSlots& t = in_use.slots();
  s->request_method = parse_request(t, s);
  // A host-name filter needs the client's name: only this session waits for it, and its
  // request comes back through dispatch_next_request once the name is known.
  if (await_client_name(s, length) == 1) return 1;
  if (s->request_method == METHOD_CONNECT) {
    // Whatever follows the head belongs to the tunnel.
    s->request_frame.phase = FRAME_DONE;
    dispatch_connect(s, t);
  } else {
    dispatch_web(s, t, s->request_method);
  }
  return 1;
}

}  // namespace

void keep_saved_request(HttpSession* s) {
  std::memcpy(s->saved_request.data(), s->request_text.data(), std::strlen(s->request_text.data()) + 1);
}

void dispatch_next_request(HttpSession* s, const char* bytes, int count) {
  s->request_length = 0;
  if (dispatch_request(s, bytes, count) == 0 && s->in_use) arm_session(s);
}

int dispatch_request(HttpSession* s, const char* bytes, int count) {
  bool had_line = request_line_collected(s);
  int length = collect_request(s, bytes, count);
  if (length < 0) return 1;
  if (length == 0) {
    trace_line("insufficient data");
    // A request line no proxy can carry is answered at once, not once its head is complete.
    if (!had_line && request_line_collected(s) && refused_line(s)) return 1;
    return 0;
  }
  return dispatch_head(s, length);
}

}  // namespace qp

// Request dispatch: the three entry points in the order of their steps, and the rewrites from
// the absolute form browsers send to a proxy into the form a web server expects.
#include "http/dispatch.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/checks.h"
#include "cache/cache.h"
#include "content/local_web.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "http/pages.h"
#include "http/request_parser.h"
#include "logging/connection_log.h"

namespace qp {
namespace {

// The first line of the request text, CR included; shared, used within one step.
std::array<char, REQUEST_BUFFER> request_line;

// Token slots by nesting depth: a dispatch may run inside another (a follow-up dispatched
// anew, or a handler pumping the queue), and each needs its own until it returns.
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

// Bytes of each session's saved request; the record keeps only the bytes.
std::unordered_map<const HttpSession*, int> saved_lengths;

constexpr const char* IMAGE_MARKS[] = {".GIF ", ".JPG ", ".BMP ", ".GIF?", ".JPG?",
                                       ".BMP?", ".JPG%", ".GIF%", ".BMP%"};

bool equal_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool contains_nocase(const char* text, const char* needle) {
  int n = static_cast<int>(std::strlen(needle));
  int left = static_cast<int>(std::strlen(text));
  for (const char* p = text; left >= n; ++p, --left)
    if (begins_with_nocase(p, n, needle)) return true;
  return false;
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

bool is_image(const char* line) {
  for (const char* mark : IMAGE_MARKS)
    if (contains_nocase(line, mark)) return true;
  return false;
}

// The length of a URL's user name and password with their "@" (0 when it has none): what
// comes before the last "@" of the authority, which ends at the first "/", "?" or "#".
std::size_t userinfo_length(std::string_view authority) {
  std::size_t end = authority.find_first_of("/?#");
  std::size_t at = authority.substr(0, end).rfind('@');
  return at == std::string_view::npos ? 0 : at + 1;
}

// The host and port (as written) of a URL's authority token: without the user name and
// password, so the access checks and the fetch see the same host.
std::string url_authority(const char* token) {
  std::string_view text(token);
  text.remove_prefix(userinfo_length(text));
  return std::string(text.substr(0, text.find_first_of("?#")));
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
  if (start != line) url.erase(0, userinfo_length(url));
  return url;
}

void set_redirect_url(HttpSession* s, const char* scheme, const std::string& url) {
  std::string text = std::string(scheme) + "//" + url;
  std::size_t n = text.size() < s->redirect_url.size() - 1 ? text.size() : s->redirect_url.size() - 1;
  std::memcpy(s->redirect_url.data(), text.data(), n);
  s->redirect_url[n] = '\0';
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

void fetch_via_proxy(HttpSession* s, const char* trace_text, int body_length) {
  std::string name;
  std::string host = proxy_host(&name);
  int port = read_int("ProxyServices", "proxyport", 8080);
  trace_line(trace_text, name.data(), static_cast<long>(name.size()));
  s->session_kind = SESSION_FETCH;
  s->protocol_state = 0;
  s->body_length = body_length;
  fetch(s, host.c_str(), port);
}

// Host and port of slot 1 ("host" or "host:port").
std::string split_host(const char* slot, const char* scheme, int* port) {
  std::string host = url_authority(slot);
  *port = equal_nocase(scheme, "ftp:") ? 21 : 80;
  std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    *port = std::atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  return host;
}

// Rewrites the first `length` bytes of the request text from the absolute form: the first
// `keep` characters (the method and its space) stay, the scheme, "//" and the host go, and
// everything from the first "/" after the host stays as it is. Returns the new length.
int rewrite_absolute(HttpSession* s, int length, int keep) {
  char* text = s->request_text.data();
  if (length < keep) return length;
  const char* end = text + length;
  const char* slashes = nullptr;
  for (const char* p = text + keep; p + 1 < end; ++p)
    if (p[0] == '/' && p[1] == '/') {
      slashes = p;
      break;
    }
  if (!slashes) return length;
  // The host ends at the first "/", space or line end of the URL.
  const char* path = nullptr;
  for (const char* p = slashes + 2; p < end; ++p)
    if (*p == '/' || *p == ' ' || *p == '\r' || *p == '\n') {
      path = p;
      break;
    }
  if (!path) return length;
  std::size_t rest = static_cast<std::size_t>(end - path);
  if (*path != '/') {
    // A URL without a path ("http://host HTTP/1.0") asks for the root.
    if (static_cast<std::size_t>(keep) + 1 + rest >= REQUEST_BUFFER) return length;
    std::memmove(text + keep + 1, path, rest);
    text[keep] = '/';
    int result = keep + 1 + static_cast<int>(rest);
    text[result] = '\0';
    return result;
  }
  std::memmove(text + keep, path, rest);
  int result = keep + static_cast<int>(rest);
  text[result] = '\0';
  return result;
}

// A direct GET or HEAD: host and port from slot 1, the request rewritten to the form a web
// server expects (`keep`: the method and its space), then the fetch.
void fetch_direct(HttpSession* s, const char* slot1, const char* scheme, int keep, const char* trace_text) {
  int port = 80;
  std::string host = split_host(slot1, scheme, &port);
  int length = rewrite_absolute(s, static_cast<int>(std::strlen(s->request_text.data())), keep);
  trace_line(trace_text, s->request_text.data(), length);
  s->session_kind = SESSION_FETCH;
  s->body_length = 0;
  s->protocol_state = 0;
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
  s->ftp_path[n] = '\0';
}

void start_ftp(HttpSession* s, const char* host) {
  set_ftp_path(s);
  trace_line("get command for ftp service");
  s->session_kind = SESSION_FTP;
  s->protocol_state = 0;
  ftp_gateway(s, host, 21);
}

void cache_hit() {
  trace_line("cache hit");
  status_list_line(" Cache hit", CAT_HTTP);
}

// The follow-up goes to the server of the open connection: an upstream proxy always is; else
// the host of slot 1 and its port (80 when none is written) must be the session's. Slot 1
// carries a written port and the session's host name does not, so the two are compared apart.
bool same_server(const HttpSession* s, const TokenSlots& t) {
  if (use_proxy()) return true;
  int port = 80;
  std::string host = split_host(t[1].data(), t[0].data(), &port);
  return equal_nocase(host.c_str(), s->host_name.data()) && port == s->port;
}

void log_blocked(HttpSession* s) { log_web_connection(s->client_address_text.data(), "Request blocked"); }

// The access checks every request passes, whatever its method, in their order: the allowed
// sites on the host the fetch will use, then the restrictions on the URL. A scheme (none for
// CONNECT) sets the redirect URL between the two. True when refused: the check has answered
// the browser and closed the session.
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

int dispatch_get(HttpSession* s, TokenSlots& t, int collected) {
  keep_saved_request(s, s->request_text.data(), collected);
  const char* line = copy_request_line(s);
  if (!is_image(line)) {
    status_list_line(line, CAT_HTTP);
    log_web_connection(s->client_address_text.data(), std::strlen(line) > 4 ? line + 4 : "");
  }
  std::string url = request_url(line);
  if (refused_by_access(s, url_authority(t[1].data()), t[0].data(), url)) return 1;
  if (read_int("webserver", "use", 0) == 1 && local_web_server(s, METHOD_GET, t) == 1) return 1;
  if (use_proxy()) {
    if (web_scheme(t[0].data()) && cache_lookup(s, url.c_str()) == 1) {
      cache_hit();
      return 1;
    }
    fetch_via_proxy(s, "get command via proxy service.....", 0);
    return 1;
  }
  if (web_scheme(t[0].data())) {
    if (cache_lookup(s, url.c_str()) == 1) {
      cache_hit();
      return 1;
    }
    fetch_direct(s, t[1].data(), t[0].data(), 4, "get command");
  } else if (equal_nocase(t[0].data(), "ftp:")) {
    start_ftp(s, t[1].data());
  } else {
    return 0;  // any other scheme (a request not in the absolute form) gets no answer
  }
  return 1;
}

void dispatch_post(HttpSession* s, TokenSlots& t, int collected) {
  // The whole collected request is kept and forwarded, not only the block that completed it.
  keep_saved_request(s, s->request_text.data(), collected);
  const char* line = copy_request_line(s);
  status_list_line(line, CAT_HTTP);
  if (refused_by_access(s, url_authority(t[1].data()), nullptr, request_url(line))) return;
  if (use_proxy()) {
    fetch_via_proxy(s, "get command via proxy service", collected);
    return;
  }
  int port = 80;
  std::string host = split_host(t[1].data(), t[0].data(), &port);
  int length = rewrite_absolute(s, collected, 5);
  s->body_length = length;
  trace_line("post command detected......", s->request_text.data(), length);
  s->session_kind = SESSION_FETCH;
  s->protocol_state = 0;
  fetch(s, host.c_str(), port);
}

int dispatch_head(HttpSession* s, TokenSlots& t, int collected) {
  // Kept for a resend like every request sent to a server: a resend must never repeat bytes an
  // earlier user of the record left behind.
  keep_saved_request(s, s->request_text.data(), collected);
  const char* line = copy_request_line(s);
  status_list_line(line, CAT_HTTP);
  if (refused_by_access(s, url_authority(t[1].data()), nullptr, request_url(line))) return 1;
  if (use_proxy()) {
    fetch_via_proxy(s, "get command via proxy service.....", 0);
    return 1;
  }
  if (web_scheme(t[0].data())) {
    fetch_direct(s, t[1].data(), t[0].data(), 5, "get command.........");
  } else if (equal_nocase(t[0].data(), "ftp:")) {
    start_ftp(s, t[1].data());
  } else {
    return 0;
  }
  return 1;
}

void dispatch_connect(HttpSession* s, TokenSlots& t) {
  status_list_line(copy_request_line(s), CAT_HTTP);
  // The checks read the request text, which still holds the CONNECT (it is emptied below).
  std::string target = url_authority(t[0].data());
  if (refused_by_access(s, target, nullptr, target)) return;
  if (use_proxy()) {
    std::string name;
    std::string host = proxy_host(&name);
    int port = read_int("ProxyServices", "proxyport", 8080);
    trace_line("connect cmd via proxy service", name.data(), static_cast<long>(name.size()));
    s->session_kind = SESSION_FETCH;
    s->protocol_state = 0;
    s->body_length = 0;
    fetch(s, host.c_str(), port);
    return;
  }
  int port = 80;
  std::string host = split_host(t[0].data(), "", &port);
  s->request_text[0] = '\0';
  s->body_length = 0;
  s->session_kind = SESSION_FETCH | SESSION_TUNNEL;
  s->protocol_state = 0;
  fetch(s, host.c_str(), port);
}

}  // namespace

void keep_saved_request(HttpSession* s, const char* bytes, int count) {
  if (count < 0) count = 0;
  if (count > static_cast<int>(REQUEST_BUFFER) - 1) count = static_cast<int>(REQUEST_BUFFER) - 1;
  if (bytes != s->saved_request.data()) std::memmove(s->saved_request.data(), bytes, static_cast<std::size_t>(count));
  s->saved_request[static_cast<std::size_t>(count)] = '\0';
  saved_lengths[s] = count;
}

int saved_request_length(const HttpSession* s) {
  auto it = saved_lengths.find(s);
  return it != saved_lengths.end() ? it->second : static_cast<int>(std::strlen(s->saved_request.data()));
}

void resend_saved_request(HttpSession* s) {
  // A follow-up saved as it came may be a request in part; its rest is then still to come.
  dispatch_next_request(s, s->saved_request.data(), saved_request_length(s));
}

int dispatch_request(HttpSession* s, char* bytes, int count) {
  SlotsInUse in_use;
  TokenSlots& t = in_use.slots();
  int collected = 0;
  int id = parse_request(t, s, bytes, count, &collected);
  if (id == REQUEST_INCOMPLETE) {
    trace_line("insufficient data");
    return 0;
  }
  // A host-name filter needs the client's name: only this session waits for it, and its
  // request comes back here once the name is known.
  if (id >= METHOD_GET && id <= METHOD_CONNECT && await_client_name(s, collected) == 1) return 1;
  switch (id) {
    case METHOD_UNKNOWN:
      close_session(s);
      return 1;
    case METHOD_GET:
      return dispatch_get(s, t, collected);
    case METHOD_POST:
      dispatch_post(s, t, collected);
      return 1;
    case METHOD_HEAD:
      return dispatch_head(s, t, collected);
    case METHOD_CONNECT:
      dispatch_connect(s, t);
      return 1;
    default:
      error_page(s, HttpStatus::not_implemented, "Unknown command");
      close_session(s);
      return 1;
  }
}

int follow_up_request(HttpSession* s, char* bytes, int count) {
  if (!is_absolute_get_or_post(bytes, count) && count > 8) {
    trace_line("continuing");
    s->request_length = 0;
    return 0;
  }
  s->request_length = 0;
  SlotsInUse in_use;
  TokenSlots& t = in_use.slots();
  // A short block here is as likely the tail of a body ("0\r\n\r\n" ends a chunked one) as
  // a request: it goes on to the server either way, so no "Unknown command" page is written
  // into the reply the browser is receiving.
  int id = parse_request(t, s, bytes, count, nullptr, false);
  bool another_server = false;

  if ((id == METHOD_GET || id == METHOD_POST) && !client_name_ready(s)) {
    // Checks that must wait for the client's name cannot wait beside a reply still streaming:
    // the request is dispatched anew, as for another server, and waits there.
    another_server = true;
  } else if (id == METHOD_GET) {
    const char* line = copy_request_line(s);
    if (!is_image(line)) {
      status_list_line(line, CAT_HTTP);
      log_web_connection(s->client_address_text.data(), line);
    }
    if (same_server(s, t)) {
      std::string url = request_url(line);
      if (refused_by_access(s, url_authority(t[1].data()), t[0].data(), url)) {
        s->request_length = 0;
        return 1;
      }
      if (read_int("webserver", "use", 0) == 1 && local_web_server(s, METHOD_GET, t) == 1) {
        s->request_length = 0;
        return 1;
      }
      if (cache_lookup(s, url.c_str()) == 1) {
        cache_hit();
        return 1;
      }
    } else {
      another_server = true;
    }
  } else if (id == METHOD_POST) {
    const char* line = copy_request_line(s);
    status_list_line(line, CAT_HTTP);
    s->request_length = 0;
    if (same_server(s, t)) return refused_by_access(s, url_authority(t[1].data()), nullptr, request_url(line)) ? 1 : 0;
    another_server = true;
  }

  if (another_server) {
    trace_linef("changing host node %s->%s", s->host_name.data(), t[1].data());
    close_server_socket(s, "closed pop socket %d");
    if (id == METHOD_GET && s->cache_path[0] != '\0' && s->storing) commit_stored_response(s);
  } else if (!s->server_closed) {
    keep_saved_request(s, bytes, count);
    s->awaiting_reply = 1;
    trace_line("continuing");
    s->request_length = 0;
    return 0;
  } else {
    close_server_socket(s, "closed pop socket %d");
    s->skip_next_close = 1;
    s->server_closed = 0;
    if (s->cache_path[0] != '\0' && s->storing) commit_stored_response(s);
  }
  s->request_length = 0;
  // The server connection is gone: a request still in part is collected from state 0, with
  // the browser readable, or the session would wait for its rest with nothing registered.
  dispatch_next_request(s, bytes, count);
  return 1;
}

void rewrite_follow_up_request(HttpSession* s, char* bytes, int& count) {
  if (!is_absolute_get_or_post(bytes, count) && count > 8) {
    std::memmove(s->request_text.data(), bytes, static_cast<std::size_t>(count));
    s->request_text[static_cast<std::size_t>(count)] = '\0';
    return;
  }
  s->request_length = 0;
  SlotsInUse in_use;
  TokenSlots& t = in_use.slots();
  int collected = 0;
  int id = parse_request(t, s, bytes, count, &collected, false);
  if (id == METHOD_GET) {
    keep_saved_request(s, bytes, count);
    const char* line = copy_request_line(s);
    if (!is_image(line)) {
      status_list_line(line, CAT_HTTP);
      log_web_connection(s->client_address_text.data(), std::strlen(line) > 4 ? line + 4 : "");
    }
    std::string url = request_url(line);
    set_redirect_url(s, t[0].data(), url);
    if (use_proxy()) {
      if (web_scheme(t[0].data()) && cache_lookup(s, url.c_str()) == 1) {
        cache_hit();
      } else {
        // A revalidation made the request conditional: what goes out is the new text.
        if (s->revalidation_state == 1) count = s->request_length;
        std::string name;
        proxy_host(&name);
        trace_line("get command via proxy service.....", name.data(), static_cast<long>(name.size()));
      }
      return;
    }
    if (web_scheme(t[0].data())) {
      if (cache_lookup(s, url.c_str()) == 1) {
        cache_hit();
        return;
      }
      count = rewrite_absolute(s, static_cast<int>(std::strlen(s->request_text.data())), 4);
      trace_line("get command (change req)", s->request_text.data(), count);
    }
  } else if (id == METHOD_POST) {
    status_list_line(copy_request_line(s), CAT_HTTP);
    if (use_proxy()) {
      std::string name;
      proxy_host(&name);
      trace_line("get command via proxy service", name.data(), static_cast<long>(name.size()));
      return;
    }
    count = rewrite_absolute(s, collected, 5);
    s->body_length = count;
    trace_line("post command detected......", s->request_text.data(), count);
  }
}

}  // namespace qp

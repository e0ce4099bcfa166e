// The cache lookup for a browser's GET and the chunk hook on each block of the reply: serve a
// stored copy, revalidate it with a conditional request, or let the response be captured.
#include <cstdio>
#include <cstring>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/store.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "http/pages.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace qp {
namespace {

constexpr const char* CACHEABLE_SUFFIXES[] = {".GIF", ".JPG", ".BMP", ".SWF", ".DCR", ".PNG", ".WRL",
                                              ".gif", ".jpg", ".swf", ".dcr", ".png", ".wrl", ".bmp"};

bool cacheable_suffix(const char* tail) {
  for (const char* suffix : CACHEABLE_SUFFIXES)
    if (std::memcmp(tail, suffix, 4) == 0) return true;
  return false;
}

bool has_dot_dot(const char* url) {
  for (const char* p = std::strstr(url, ".."); p; p = std::strstr(p + 1, ".."))
    if ((p == url || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) return true;
  return false;
}

long utc_day_number(std::time_t t) {
  std::tm date{};
  if (!gmtime_r(&t, &date)) return 0;
  return day_number(date);
}

void set_text(OnDemand<260>& field, const char* text) {
  std::snprintf(field.data(), field.size(), "%s", text);
}

int serve_copy(HttpSession* s) {
  s->serving_file = 1;
  s->serve_offset = -1;
  set_text(s->serve_file, s->cache_path.data());
  s->cache_copy_served = 1;
  if (s->server_socket > 0)
    register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_ACCEPT_CLOSE);
  register_socket(s->client_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_READ_ACCEPT_CLOSE);
  if (start_serving_file(s) == 1) return 1;
  s->serving_file = 0;
  s->serve_offset = 0;
  s->serve_file.clear();
  s->cache_copy_served = 0;
  return 0;
}

// The status line of a response's first block: it must start the block.
bool status_line_has(const char* chunk, int length, const char* text) {
  if (length < 5 || std::memcmp(chunk, "HTTP/", 5) != 0) return false;
  const char* end = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(length)));
  std::size_t n = end ? static_cast<std::size_t>(end - chunk) : static_cast<std::size_t>(length);
  std::size_t t = std::strlen(text);
  for (std::size_t i = 0; i + t <= n; ++i)
    if (std::memcmp(chunk + i, text, t) == 0) return true;
  return false;
}

// The server answered the conditional request with 304: the stored copy goes out instead.
void take_over_with_copy(HttpSession* s) {
  trace_line("cache copy OK");
  s->revalidation_state = 2;
  s->serving_file = 1;
  s->serve_offset = -1;
  set_text(s->serve_file, s->cache_path.data());
  s->cache_copy_served = 1;
  if (s->server_socket > 0) register_socket(s->server_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_NONE);
  register_socket(s->client_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_NONE);
  trace_line("cache hit for request");
  status_list_line(" Cache hit", CAT_HTTP);
  if (start_serving_file(s) == 1) return;
  error_page(s, HttpStatus::not_found, "Cannot find web page");
  close_session(s);
}

}  // namespace

int cache_lookup(HttpSession* s, const char* url) {
  if (read_int(CACHE_SECTION, "usecache", 0) == 0) return 0;
  std::size_t n = std::strlen(url);
  if ((n > 4 && !cacheable_suffix(url + n - 4)) || has_dot_dot(url)) {
    trace_line("do not cache (type)");
    return 0;
  }
  // A response still being stored on this connection keeps the cache's fields until it is whole.
  if (s->storing) return 0;
  trace_line("searching cache");
  if (!ensure_cache_root()) return 0;
  std::string path = copy_path_for_url(url);
  if (path.empty()) {
    trace_line("do not cache (path)");
    return 0;
  }
  set_text(s->cache_path, path.c_str());
  s->first_chunk_seen = 0;
  s->revalidation_state = 0;
  // A response to a request with credentials or cookies is never stored; such a request may
  // still be answered by a copy that is fresh.
  bool private_request = request_is_private(s->request_text.data());
  auto fetch_unstored = [&] {
    if (private_request) s->cache_path.clear();
    return 0;
  };

  PathInfo entry = path_info(path.c_str());
  if (!entry.exists) return fetch_unstored();
  trace_line("cache hit detected");
  if (entry.regular && entry.size == 0) {
    remove_file(path.c_str());
    return fetch_unstored();
  }
  int policy = read_int(CACHE_SECTION, "type", 0);
  bool revalidate = policy == 2;
  if (policy == 1) {
    trace_line("looking for newer page");
    long age = utc_day_number(wall_time()) - utc_day_number(static_cast<std::time_t>(entry.modified));
    trace_linef("cache is %lu old", static_cast<unsigned long>(age));
    revalidate = age >= 0 && age >= read_int(CACHE_SECTION, "expire", 2);
    if (!revalidate) trace_line("cached copy OK");
  }
  if (!revalidate) return serve_copy(s) == 1 ? 1 : fetch_unstored();
  if (private_request) return fetch_unstored();

  trace_line("is page out of date");
  s->revalidation_state = 1;
  std::string line = if_modified_since_line(static_cast<std::time_t>(entry.modified), wall_time());
  int length = 0;
  if (line.empty() || !make_conditional(s->request_text.data(), s->request_text.size(), line, &length)) {
    s->revalidation_state = 0;
    return 0;
  }
  s->request_length = length;
  return 0;
}

int response_chunk_hook(HttpSession* s, char* chunk, int length) {
  if (read_int(CACHE_SECTION, "usecache", 0) == 0 || s->cache_path[0] == '\0') return 1;
  trace_line("cache enabled", s->cache_path.data(), static_cast<long>(std::strlen(s->cache_path.data())));
  if (!s->first_chunk_seen) {
    s->first_chunk_seen = 1;
    chunk[length] = '\0';
    // Only the status line counts: a body or header that mentions " 200 OK" or " 304 " is
    // neither stored nor taken for a 304.
    if (status_line_has(chunk, length, " 200 OK")) {
      if (response_is_private(chunk, length)) {
        trace_line("do not cache (private)");
        s->storing = 0;
      } else {
        s->storing = create_cache_copy(s);
        trace_line("opened cache page");
      }
    } else if (s->revalidation_state == 1 && status_line_has(chunk, length, " 304 ")) {
      take_over_with_copy(s);
      return 0;
    }
  }
  if (s->storing) capture_block(s, chunk, length);
  return 1;
}

bool response_chunks_wanted(HttpSession* s) {
  if (s->cache_path[0] == '\0' || (s->first_chunk_seen && !s->storing)) return false;
  return read_int(CACHE_SECTION, "usecache", 0) != 0;
}

void end_file_serving(HttpSession* s) {
  close_file(s->serve_handle);
  // A 304's takeover ends with its copy; the server's close is no longer put off.
  if (s->revalidation_state == 2) s->revalidation_state = 0;
}

}  // namespace qp

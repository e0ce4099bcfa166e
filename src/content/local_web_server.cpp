// The local web server: which requests are its, the file a request names under the web root
// (the folder's default page, the .htm and .html fallbacks), and the sending through the file
// sending of the cache.
#include <cstdio>
#include <string>

#include "cache/cache.h"
#include "content/local_web.h"
#include "content/web_root.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "http/http_proxy.h"
#include "http/pages.h"
#include "platform/files.h"

namespace qp {
namespace {

constexpr std::size_t WEB_ROOT_TEXT = 260;  // the folder, up to 259 characters

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The proxy's own names: a request for one of them is for this machine's pages.
bool own_name(std::string_view host) {
  return equal_nocase(host, "127.0.0.1") || equal_nocase(host, "localhost") ||
         (runtime.machine_name[0] && equal_nocase(host, runtime.machine_name.data())) ||
         (runtime.machine_address[0] && equal_nocase(host, runtime.machine_address.data()));
}

int cannot_find(HttpSession* s) {
  if (error_page(s, HttpStatus::not_found, "Cannot find web page")) close_session(s);
  return 1;
}

}  // namespace

int local_web_server(HttpSession* s, int method, const TokenSlots& tokens) {
  if (method != METHOD_GET || read_int("webserver", "use", 0) == 0) return 0;
  std::string root = read_text("webserver", "folder", "", WEB_ROOT_TEXT);
  if (root.empty() || !path_info(root.c_str()).exists) return 0;
  std::string_view scheme = tokens[0].data();
  if (!equal_nocase(scheme, "http:") && !equal_nocase(scheme, "https:")) return 0;
  std::string_view host = tokens[1].data();
  if (!own_name(host.substr(0, host.find(':')))) return 0;

  std::string default_page = read_text("webserver", "default", DEFAULT_PAGE, WEB_ROOT_TEXT);
  std::string real = find_local_page(root, s->request_text.data(), default_page);
  if (real.empty() || real.size() >= s->serve_file.size()) return cannot_find(s);

  // serving_file first: a session closed with a serve file but without it deletes that file.
  s->serving_file = 1;
  s->serve_offset = -1;
  s->cache_copy_served = 0;
  std::snprintf(s->serve_file.data(), s->serve_file.size(), "%s", real.c_str());
  trace_line("serving local page", real.data(), static_cast<long>(real.size()));
  if (start_serving_file(s) == 0) return cannot_find(s);
  return 1;
}

}  // namespace qp

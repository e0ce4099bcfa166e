// Starting to send a local file to the browser: the cache's copies, the local web server's
// pages and the FTP gateway's results all go out through the file-send message from here.
#include "cache/cache.h"

#include "core/pools.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "platform/files.h"

namespace qp {

int start_serving_file(HttpSession* s) {
  if (s->serve_file[0] == '\0') return 0;
  end_file_serving(s);
  // Read only: a page or copy the proxy may read but not write is still served.
  int file = open_file(s->serve_file.data(), FileMode::read);
  if (file == INVALID_FILE) return 0;
  std::int64_t size = descriptor_size(file);
  // A serve size is an unsigned 32-bit count; a larger file cannot be described by it.
  if (size <= 0 || size > 0xffffffffLL) {
    close_file(file);
    return 0;
  }
  s->serve_handle = file;
  if (s->serve_offset == -1)
    s->serve_size = static_cast<int>(static_cast<std::uint32_t>(size));
  else
    s->serve_offset = 0;
  // The registration replaces the socket's others, so nothing but the file-send message comes.
  if (register_socket(s->client_socket, http_listener_window, MSG_FILE_SEND, EVENTS_BLOCKED) != 0) {
    close_session(s);
    return 1;
  }
  return 1;
}

}  // namespace qp

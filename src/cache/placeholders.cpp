// Placeholders until the web cache lands: nothing is stored or served from the cache. The
// cache's own files replace this one.
#include "cache/cache.h"
#include "core/event_log.h"

namespace qp {

int cache_lookup(HttpSession*, const char*) { return 0; }

int response_chunk_hook(HttpSession*, char*, int) { return 1; }

bool response_chunks_wanted(HttpSession*) { return false; }

void commit_stored_response(HttpSession*) {}

}  // namespace qp

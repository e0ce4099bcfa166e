// The block caches behind OnDemand, and their trim: a thread timer that runs every
// SPARE_TRIM_PERIOD_MS while any cache holds spares, frees the spares none of whose kind was
// taken since the last trim, and then has the freed pages handed back to the system.
#include "core/buffers.h"

#include <cstdlib>
#include <new>

#include "platform/memory.h"
#include "platform/window.h"

namespace qp {

namespace detail {
namespace {

BlockCache* caches = nullptr;
std::uintptr_t trim_timer = 0;

void* pop(BlockCache& c) {
  void* block = c.spare;
  c.spare = *static_cast<void**>(block);
  --c.spares;
  return block;
}

void on_trim(Hwnd, unsigned, std::uintptr_t, std::uint32_t) { trim_spare_blocks(); }

}  // namespace

BlockCache* register_cache(BlockCache* cache, std::size_t size) {
  cache->size = size;
  cache->next = caches;
  caches = cache;
  return cache;
}

char* take_block(BlockCache& c) {
  void* block;
  if (c.spare) {
    block = pop(c);
    if (c.spares < c.fewest) c.fewest = c.spares;
  } else {
    block = std::malloc(c.size);
    if (!block) throw std::bad_alloc();
  }
  ++c.in_use;
  auto* bytes = static_cast<char*>(block);
  bytes[0] = 0;
  return bytes;
}

void give_block(BlockCache& c, char* block) {
  *reinterpret_cast<void**>(block) = c.spare;
  c.spare = block;
  ++c.spares;
  --c.in_use;
  if (trim_timer == 0) trim_timer = set_timer(0, 0, SPARE_TRIM_PERIOD_MS, on_trim);
}

}  // namespace detail

std::size_t blocks_in_use() {
  std::size_t n = 0;
  for (detail::BlockCache* c = detail::caches; c; c = c->next) n += c->in_use;
  return n;
}

std::size_t spare_blocks() {
  std::size_t n = 0;
  for (detail::BlockCache* c = detail::caches; c; c = c->next) n += c->spares;
  return n;
}

void trim_spare_blocks() {
  bool freed = false;
  std::size_t left = 0;
  for (detail::BlockCache* c = detail::caches; c; c = c->next) {
    for (; c->fewest > 0 && c->spare; --c->fewest) {
      std::free(detail::pop(*c));
      freed = true;
    }
    c->fewest = c->spares;
    left += c->spares;
  }
  if (freed) return_free_memory();
  if (left == 0 && detail::trim_timer != 0) {
    kill_timer(0, detail::trim_timer);
    detail::trim_timer = 0;
  }
}

}  // namespace qp

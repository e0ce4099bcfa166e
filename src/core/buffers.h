// Room a record holds only while it needs it: a request being collected, a block held for a full
// socket, the texts of a connection in use. An idle connection, and a record on its pool's free
// list, holds none of it.
//
// OnDemand<N> takes a block of N bytes at its first write (data()) from a cache of blocks of
// that size, and gives it back with release(). Until then it reads as empty text (the const
// accessors and text() never take room). A taken block reads as empty text too: its first byte
// is 0; the rest holds whatever its last user left.
//
// The caches keep given-back blocks for reuse, so a busy program does not allocate per
// connection; blocks that stayed unused for a whole SPARE_TRIM_PERIOD_MS go back to the system,
// so after a peak the memory comes back within two periods.
#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>

namespace qp {

inline constexpr unsigned SPARE_TRIM_PERIOD_MS = 10000;

namespace detail {
struct BlockCache {
  std::size_t size = 0;
  void* spare = nullptr;     // given-back blocks, linked through their first bytes
  std::size_t spares = 0;
  std::size_t fewest = 0;    // fewest spares since the last trim: those were never needed
  std::size_t in_use = 0;
  BlockCache* next = nullptr;
};
BlockCache* register_cache(BlockCache* cache, std::size_t size);
// A block of the cache's size; throws std::bad_alloc when memory runs out.
char* take_block(BlockCache& cache);
void give_block(BlockCache& cache, char* block);

template <std::size_t N>
BlockCache& cache_of() {
  static BlockCache cache;
  static BlockCache* registered = register_cache(&cache, N);
  (void)registered;
  return cache;
}
template <std::size_t N>
inline constexpr char no_room[N] = {};
}  // namespace detail

template <std::size_t N>
class OnDemand {
  static_assert(N >= sizeof(void*), "a block carries the cache's link while spare");

 public:
  OnDemand() = default;
  OnDemand(const OnDemand&) = delete;
  ~OnDemand() { release(); }
  // Copies the other's bytes; an other without room leaves this one empty text.
  OnDemand& operator=(const OnDemand& other) {
    if (this == &other) return *this;
    if (other.block_) std::memcpy(data(), other.block_, N);
    else clear();
    return *this;
  }

  static constexpr std::size_t size() { return N; }
  // Room to write into, taken now if not held.
  char* data() {
    if (!block_) block_ = detail::take_block(detail::cache_of<N>());
    return block_;
  }
  const char* data() const { return block_ ? block_ : detail::no_room<N>; }
  const char* text() const { return data(); }
  char operator[](std::size_t i) const { return data()[i]; }
  std::string_view view() const { return std::string_view(data(), strnlen(data(), N)); }
  bool held() const { return block_ != nullptr; }
  // Empty text, without taking room.
  void clear() {
    if (block_) block_[0] = 0;
  }
  void release() {
    if (block_) detail::give_block(detail::cache_of<N>(), block_);
    block_ = nullptr;
  }

 private:
  char* block_ = nullptr;
};

// Blocks taken and spare, over every size, for the tests and benchmarks.
std::size_t blocks_in_use();
std::size_t spare_blocks();
// What the periodic trim does, now: spares unused since the last trim go back to the system.
void trim_spare_blocks();

}  // namespace qp

/*
 * Thin wrappers over glibc and Linux calls that trim the heap, map, unmap and drop private pages,
 * and read the resident size from /proc.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace qp {

void return_free_memory() { ::malloc_trim(0); }

void* map_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* start, std::size_t bytes) { ::munmap(start, bytes); }

void drop_pages(void* start, std::size_t bytes) { ::madvise(start, bytes, MADV_DONTNEED); }

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  // statm counts in pages: with 4096-byte pages, a resident field of 250 gives 1,024,000 bytes.
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace qp

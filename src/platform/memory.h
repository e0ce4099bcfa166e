// The process's memory as the system sees it.
#pragma once
#include <cstddef>

namespace qp {

// Hands the pages of freed memory back to the system, so that the resident size falls after a
// peak. The allocator keeps freed memory for reuse otherwise, and gives back only what lies at
// the top of its heap.
void return_free_memory();
// Whole pages of their own, zeroed, outside the allocator's heap (nullptr when none are left),
// and their return at the end.
void* map_pages(std::size_t bytes);
void unmap_pages(void* start, std::size_t bytes);
// Gives the memory of whole pages from `start` (page-aligned) for `bytes` back to the system
// while it stays allocated: the pages read as zeros from then on.
void drop_pages(void* start, std::size_t bytes);
// The resident size in bytes, 0 when it cannot be read.
std::size_t resident_bytes();

}  // namespace qp

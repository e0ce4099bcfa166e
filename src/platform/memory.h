// The process's memory as the system sees it.
#pragma once
#include <cstddef>

namespace qp {

// Hands the pages of freed memory back to the system, so that the resident size falls after a
// peak. The allocator keeps freed memory for reuse otherwise, and gives back only what lies at
// the top of its heap.
void return_free_memory();
// The resident size in bytes, 0 when it cannot be read.
std::size_t resident_bytes();

}  // namespace qp

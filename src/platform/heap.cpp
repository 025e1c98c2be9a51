#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace velto::platform {

void prefault_heap(std::size_t bytes) {
  if (bytes == 0) return;
  // Blocks this large come from the heap rather than a mapping of their own, and freeing them
  // hands nothing back to the kernel: the mapped pages serve the allocations that follow.
  const int limit = static_cast<int>(std::min<std::size_t>(bytes * 2, INT_MAX));
  if (mallopt(M_MMAP_THRESHOLD, limit) == 0 || mallopt(M_TRIM_THRESHOLD, limit) == 0) return;
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size > 0) {
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t start = (first + page - 1) & ~(page - 1);
    const std::uintptr_t end = (first + bytes) & ~(page - 1);
    if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
  }
  std::free(block);
}

}  // namespace velto::platform

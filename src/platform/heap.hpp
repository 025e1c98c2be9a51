#pragma once
// The heap of a short process that starts over and over.

#include <cstddef>

namespace velto::platform {

// Grows the heap by `bytes` and has the kernel map all of it in one call, so the process's first
// touch of each of those pages costs no page fault of its own; the memory stays in the heap once
// freed. Best effort: where the kernel lacks the call, pages are mapped on first touch as before.
void prefault_heap(std::size_t bytes);

}  // namespace velto::platform

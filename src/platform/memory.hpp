#pragma once
// The allocator's free memory, given back to the system.

namespace velto::platform {

// Returns the memory the allocator holds free, in every thread's arena, to the system. A long-lived
// server calls it once an unusually large request has been answered: the blocks that request took
// on its threads would otherwise stay resident, arena by arena, long after it.
void release_free_memory();

// Has every block of 1 MiB or more mapped on its own and unmapped when freed, for the life of the
// process. glibc otherwise raises its mapping threshold to the largest block freed so far, and
// from then on a large request's blocks come from the arenas and stay resident after it.
void map_large_blocks_apart();

}  // namespace velto::platform

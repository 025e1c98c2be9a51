#pragma once
// The allocator's free memory, given back to the system.

namespace velto::platform {

// Returns the memory the allocator holds free, in every thread's arena, to the system. A long-lived
// server calls it once an unusually large request has been answered: the blocks that request took
// on its threads would otherwise stay resident, arena by arena, long after it.
void release_free_memory();

}  // namespace velto::platform

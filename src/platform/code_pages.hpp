#pragma once
// The code of a short process that starts over and over.

namespace velto::platform {

// Has the kernel map, in one call per segment, all the code of the loaded shared library that
// holds `address` (a function of that library), so that running it costs no page fault for each
// stretch of it touched first. Where faults are dear (a virtual machine that shadows the guest's
// page tables), a process that runs much of a library's code spends less than the faults would
// cost. Best effort: an address in no shared library, or a kernel without the call, maps nothing.
void map_library_code(const void* address);

}  // namespace velto::platform

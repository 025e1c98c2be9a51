#pragma once
// Shared libraries loaded at the first call into them, not at every start.
//
// Most velto processes are short (a hook runs on every prompt an agent sends) and most of them
// never call TLS, SHA-256, ICU's Unicode tables, the stemmers, the pattern engine or zlib, whose
// loading and relocation cost such a process about as much as its own work. The build gives each
// function velto calls in those libraries a stub of the same name (written from the list in
// cmake/delay_loaded.txt, which the build checks against velto's code; see
// cmake/delay_stubs.cmake); the stub's first call lands here, loads the library and finds the
// function, and every later call jumps straight to it.

#include <cstdint>

namespace velto::platform {

// One function a stub stands for. The numbers are offsets into the table's string block, so that
// the table needs no relocation at start.
struct DelaySymbol {
  std::uint32_t name;
  std::uint32_t version;  // kNoSymbolVersion when the library does not version the symbol
  std::uint32_t library;  // index into the table's library names
};
inline constexpr std::uint32_t kNoSymbolVersion = 0xFFFFFFFFu;
// The resolver keeps a handle for each library; the generated table is checked against this.
inline constexpr std::uint32_t kMaxDelayLoadedLibraries = 16;

}  // namespace velto::platform

extern "C" {
// The generated table. The slots start empty; a stub calls the resolver while its slot is.
extern void* velto_delay_slots[];
extern const velto::platform::DelaySymbol velto_delay_symbols[];
extern const std::uint32_t velto_delay_symbol_count;
extern const std::uint32_t velto_delay_libraries[];
extern const char velto_delay_strings[];

// Called by a stub, with its index, on the first call through it (perhaps by several threads at
// once): loads the library when it is not loaded yet and gives back the function's address.
// A library or function that cannot be found ends the process with status 127, as the loader
// does for a library missing at start.
void* velto_delay_resolve(std::uint32_t index);
}

#include "platform/delay_load.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

std::mutex& handles_mutex() {
  static std::mutex mutex;
  return mutex;
}

const char* text_at(std::uint32_t offset) { return velto_delay_strings + offset; }

[[noreturn]] void cannot_resolve(const char* what, const char* name, const char* library) {
  const char* reason = dlerror();
  std::fprintf(stderr, "velto: %s %s%s%s: %s\n", what, name, library ? " in " : "", library ? library : "",
               reason ? reason : "not found");
  std::fflush(stderr);
  // As the loader ends a program whose library is missing at start; nothing of velto's has run
  // that an orderly exit would finish.
  _exit(127);
}

void* library_handle(std::uint32_t library) {
  static void* handles[velto::platform::kMaxDelayLoadedLibraries] = {};
  const char* soname = text_at(velto_delay_libraries[library]);
  std::lock_guard lock(handles_mutex());
  if (handles[library] == nullptr) {
    // Local: the library's symbols are found through its handle, never in place of the stubs.
    handles[library] = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handles[library] == nullptr) cannot_resolve("cannot load", soname, nullptr);
  }
  return handles[library];
}

}  // namespace

extern "C" void* velto_delay_resolve(std::uint32_t index) {
  const velto::platform::DelaySymbol& symbol = velto_delay_symbols[index];
  void* handle = library_handle(symbol.library);
  const char* name = text_at(symbol.name);
  // The handle's own scope: the library and what it loads, not the program, whose stub of the
  // same name would call itself.
  void* function = symbol.version == velto::platform::kNoSymbolVersion ? dlsym(handle, name)
                                                                       : dlvsym(handle, name, text_at(symbol.version));
  if (function == nullptr) cannot_resolve("cannot find", name, text_at(velto_delay_libraries[symbol.library]));
  // Racing threads store the same address; a stub reads its slot in one aligned load.
  __atomic_store_n(&velto_delay_slots[index], function, __ATOMIC_RELEASE);
  return function;
}

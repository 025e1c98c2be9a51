/*
 * Finds the loaded object whose segments hold an address and asks the kernel to map its executable
 * segments ahead of use. dl_iterate_phdr calls map_code_if_holder for one object after another: 0
 * moves on to the next, 1 ends the search. Search carries the address and page size through the
 * untyped pointer.
 */
#include "platform/code_pages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace velto::platform {

namespace {

void map_pages(std::uintptr_t first, std::uintptr_t last, std::uintptr_t page) {
  // madvise needs a page-aligned start, so the range widens to whole pages: with 4096-byte pages,
  // 0x1234 to 0x2345 becomes 0x1000 to 0x3000. The masks rely on the page size being a power of
  // two.
  const std::uintptr_t start = first & ~(page - 1);
  const std::uintptr_t end = (last + page - 1) & ~(page - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
}

struct Search {
  std::uintptr_t address = 0;
  std::uintptr_t page = 0;
};

bool holds(const dl_phdr_info& info, std::uintptr_t address) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
    // Subtracting after the first test cannot wrap, whereas start + p_memsz could.
    if (address >= start && address - start < segment.p_memsz) return true;
  }
  return false;
}

int map_code_if_holder(dl_phdr_info* info, std::size_t, void* data) {
  const auto& search = *static_cast<const Search*>(data);
  if (!holds(*info, search.address)) return 0;
  // The program itself is not a library: its code is laid out for its own first touches.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 1;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t first = info->dlpi_addr + segment.p_vaddr;
    map_pages(first, first + segment.p_memsz, search.page);
  }
  return 1;
}

}  // namespace

void map_library_code(const void* address) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (address == nullptr || page_size <= 0) return;
  Search search{reinterpret_cast<std::uintptr_t>(address), static_cast<std::uintptr_t>(page_size)};
  dl_iterate_phdr(map_code_if_holder, &search);
}

}  // namespace velto::platform

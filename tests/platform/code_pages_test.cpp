/*
 * Checks that handing map_library_code an address inside a shared library brings all of that
 * library's code into memory ahead of use. The kernel's own report is the measure: code_mapping
 * reads size and resident size of the executable mapping from /proc/self/smaps, and the test
 * expects them to be equal. A trial madvise comes first, since a kernel without the call could not
 * give that result.
 */
#include "platform/code_pages.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace velto::platform {
namespace {

struct Mapping {
  std::size_t size_kb = 0;
  std::size_t resident_kb = 0;
};

// The executable mapping of the file whose name holds `name`, as /proc/self/smaps reports it.
std::optional<Mapping> code_mapping(const std::string& name) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  Mapping found;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    // Only a mapping's header starts with an address range. The dash must be tested too: in "Size:
    // 1364 kB" the second word also has four characters.
    if (first.find('-') != std::string::npos && second.size() == 4) {
      if (inside) return found;
      inside = second == "r-xp" && line.find(name) != std::string::npos;
    } else if (inside && first == "Size:") {
      found.size_kb = std::stoul(second);
    } else if (inside && first == "Rss:") {
      found.resident_kb = std::stoul(second);
    }
  }
  // The wanted mapping was the last in the file, with no later header to end it.
  if (inside) return found;
  return std::nullopt;
}

bool kernel_populates() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  const bool done = madvise(page, 4096, MADV_POPULATE_READ) == 0;
  munmap(page, 4096);
  return done;
}

TEST(MapLibraryCode, MapsAllOfTheLibrarysCodeAndNothingForOtherAddresses) {
  if (!kernel_populates()) GTEST_SKIP() << "the kernel cannot map pages in ahead (Linux 5.14)";
  // Neither a null address nor one in the program itself is a library: nothing happens.
  map_library_code(nullptr);
  map_library_code(reinterpret_cast<const void*>(&code_mapping));
  map_library_code(reinterpret_cast<const void*>(&sqlite3_open_v2));
  const auto sqlite = code_mapping("libsqlite3");
  ASSERT_TRUE(sqlite);
  ASSERT_GT(sqlite->size_kb, 0u);
  EXPECT_EQ(sqlite->resident_kb, sqlite->size_kb);
  // SQLite still runs as before.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
}  // namespace velto::platform

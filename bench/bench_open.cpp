// Cost of opening a store: an existing current file, a fresh one, and the floor that any
// open pays (the bare SQLite open plus the connection pragmas).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "search/store_open.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;

using velto::store::StoreOptions;

using velto::bench::ScratchDir;

StoreOptions options_for(const fs::path& path) {
  StoreOptions o;
  o.database_path = path;
  return o;
}

// The open before the loop creates the file and its store is gone by the end of the condition.
// Each timed open thus finds an existing file, and the figure includes closing, as the store is
// destroyed within the iteration.
void BM_OpenExistingStore(benchmark::State& state) {
  ScratchDir dir;
  const fs::path path = dir.path() / "velto.db";
  if (!velto::search::open_store(options_for(path))) {
    state.SkipWithError("the store could not be created");
    return;
  }
  for (auto _ : state) {
    auto store = velto::search::open_store(options_for(path));
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMicrosecond);

void BM_CreateFreshStore(benchmark::State& state) {
  ScratchDir dir;
  std::size_t n = 0;
  for (auto _ : state) {
    // The counter gives each iteration a path not used before: velto-0.db, then velto-1.db.
    // Reusing one would measure opening an existing store.
    const fs::path path = dir.path() / ("velto-" + std::to_string(n++) + ".db");
    auto store = velto::search::open_store(options_for(path));
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_CreateFreshStore)->Unit(benchmark::kMicrosecond);

// The floor: what any connection pays on the same file before the schema gate runs.
void open_with_pragmas(benchmark::State& state, const std::string& path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // SQLite can hand back a handle even when opening fails, so it is closed on this path too;
    // closing a null handle does nothing.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      state.SkipWithError("sqlite3_open_v2 failed");
      return;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA foreign_keys = ON;", nullptr,
                 nullptr, nullptr);
    sqlite3_close_v2(db);
  }
}

// The store is created first so that the bare open meets a file with the full schema, comparable
// with BM_OpenExistingStore.
void BM_FloorOnTheSameStore(benchmark::State& state) {
  ScratchDir dir;
  const fs::path path = dir.path() / "velto.db";
  if (!velto::search::open_store(options_for(path))) {
    state.SkipWithError("the store could not be created");
    return;
  }
  open_with_pragmas(state, path.string());
}
BENCHMARK(BM_FloorOnTheSameStore)->Unit(benchmark::kMicrosecond);

// The path stays the same throughout a run, so the file is missing just for the first iteration;
// later ones reopen a database that still has no tables.
void BM_FloorOnAnEmptyFile(benchmark::State& state) {
  ScratchDir dir;
  open_with_pragmas(state, (dir.path() / "floor.db").string());
}
BENCHMARK(BM_FloorOnAnEmptyFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

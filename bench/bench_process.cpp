// Whole-process cost of the commands agents run on every prompt, timed from the spawn of the
// `velto` binary beside this benchmark to its exit, on a store of 10,000 memories; beside them
// the floor: the sqlite3 shell running one equivalent FTS5 query on the same file, and velto's
// own start-up without any store (--version).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_support.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::BenchStore;
using velto::bench::run_process;
using velto::bench::velto_binary;

constexpr const char* kQuery = "ledger rounding";

void time_process(benchmark::State& state, const std::vector<std::string>& argv) {
  const BenchStore& store = BenchStore::get();
  if (!store.ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  for (auto _ : state) {
    if (!run_process(argv, store.dir())) {
      state.SkipWithError((argv[0] + " failed").c_str());
      return;
    }
  }
}

std::vector<std::string> velto(std::initializer_list<std::string> words) {
  std::vector<std::string> argv{velto_binary().string(), "--data-dir", BenchStore::get().dir().string()};
  argv.insert(argv.end(), words);
  return argv;
}

void BM_VeltoVersion(benchmark::State& state) { time_process(state, {velto_binary().string(), "--version"}); }
BENCHMARK(BM_VeltoVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VeltoStats(benchmark::State& state) { time_process(state, velto({"stats"})); }
BENCHMARK(BM_VeltoStats)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VeltoSearch(benchmark::State& state) { time_process(state, velto({"search", kQuery, "--project", "bench"})); }
BENCHMARK(BM_VeltoSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The working directory is the store's own, which is no repository: detection stops at its name.
void BM_VeltoSearchDetected(benchmark::State& state) { time_process(state, velto({"search", kQuery})); }
BENCHMARK(BM_VeltoSearchDetected)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VeltoContext(benchmark::State& state) { time_process(state, velto({"context", "bench"})); }
BENCHMARK(BM_VeltoContext)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one bm25-ranked FTS5 query of the same words on the same file.
void BM_Sqlite3ShellFtsQuery(benchmark::State& state) {
  time_process(state, {"sqlite3", BenchStore::get().database().string(),
                       std::string("SELECT rowid, bm25(observations_fts) FROM observations_fts WHERE observations_fts "
                                   "MATCH '") +
                           kQuery + "' ORDER BY 2 LIMIT 10;"});
}
BENCHMARK(BM_Sqlite3ShellFtsQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

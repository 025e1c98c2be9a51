// Whole-process cost of the commands agents run on every prompt, timed from the spawn of the
// `velto` binary beside this benchmark to its exit, on a store of 10,000 memories; beside them
// the floor: the sqlite3 shell running one equivalent FTS5 query on the same file, and velto's
// own start-up without any store (--version).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kMemories = 10000;
constexpr const char* kQuery = "ledger rounding";

fs::path velto_binary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "velto";
}

// A store of kMemories memories over a vocabulary of a few thousand words, built once.
class BenchStore {
 public:
  static const BenchStore& get() {
    static BenchStore store;
    return store;
  }
  const fs::path& dir() const { return dir_; }
  fs::path database() const { return dir_ / "velto.db"; }
  bool ok() const { return ok_; }

 private:
  BenchStore() {
    std::string pattern = (fs::temp_directory_path() / "velto-bench-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    if (!velto::bench::seed_bench_store(database(), kMemories)) return;
    ok_ = true;
  }
  ~BenchStore() {
    std::error_code ec;
    // KEEP_BENCH_STORE leaves the store behind, to time single commands on it by hand.
    if (!dir_.empty() && !std::getenv("KEEP_BENCH_STORE")) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  bool ok_ = false;
};

// Spawns the program with its output thrown away and waits for it; false when it failed.
bool run_process(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

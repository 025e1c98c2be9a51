// `conflicts scan` as a user runs it on the big stores of big_store.hpp (filled by `velto import`):
// the plain scan (--dry-run) and the judge's plan (--semantic claude, which calls nothing without
// --yes) of the largest project, at 1,000, 10,000 and 50,000 memories, each beside its floor in
// the same rounds: the same command on a project without memories, which is the process, the
// store's open and a walk of nothing.
//
// With VELTO_BENCH_VS naming another velto (a base build), that velto runs in the same rounds on a
// copy of the same store of its own: this build, the other and the floor in turn, so that a change
// in the machine's speed reaches all three alike. a_ms, b_ms and floor_ms are median wall times
// (a_cpu_ms and the rest their CPU times); a_per_floor, b_per_floor and b_per_a are the medians of
// the rounds' own ratios of wall times. VELTO_BENCH_ROUNDS sets the rounds (31). Pin the run to a
// core with taskset: the children inherit it.
//
// The plain scan also gives count_ms: in this process, the time FTS5 itself takes to count the
// rows of every word of the titles the scan searched (one MATCH of each word, count(*)), which any
// scan that ranks by bm25 as the search does must learn, since a word's IDF is its row count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "big_store.hpp"
#include "process_support.hpp"
#include "store/collectors.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto::bench;

constexpr const char* kProject = "bench";
constexpr const char* kNoProject = "velto-bench-no-such-project";

int rounds() {
  const char* text = std::getenv("VELTO_BENCH_ROUNDS");
  const int n = text && *text ? std::atoi(text) : 0;
  return n > 0 ? n : 31;
}

std::optional<fs::path> other_velto() {
  const char* other = std::getenv("VELTO_BENCH_VS");
  if (!other || !*other) return std::nullopt;
  return fs::absolute(other);
}

// A copy of the big store for one velto, removed at the end: the open may leave the store
// changed (planner statistics), which the next build must not meet.
class StoreCopy {
 public:
  StoreCopy(const fs::path& from, const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / ("velto-bench-conflicts-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    ok_ = copy_big_store(from, dir_);
  }
  ~StoreCopy() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  StoreCopy(const StoreCopy&) = delete;
  StoreCopy& operator=(const StoreCopy&) = delete;
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

std::vector<std::string> scan_argv(const fs::path& velto, const fs::path& data, const std::vector<std::string>& mode,
                                   const char* project) {
  std::vector<std::string> argv{velto.string(), "--data-dir", data.string(), "conflicts", "scan"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  argv.insert(argv.end(), {"--project", project});
  return argv;
}

double ratio_median(const std::vector<double>& over, const std::vector<double>& under) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < over.size() && i < under.size(); ++i)
    if (under[i] > 0) ratios.push_back(over[i] / under[i]);
  return median(ratios);
}

// The distinct quoted words of the titles of the first `inspected` memories the scan walks (live, of
// the project, with a sync id, in id order), and the seconds FTS5 takes to count each one's rows;
// nothing when the store cannot be read.
std::optional<double> count_seconds(const fs::path& data, std::int64_t inspected) {
  using velto::store::Row;
  auto db = velto::store::Db::open((data / "velto.db").string(), SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  auto titles = velto::store::prepare_bound(*db,
                                            "SELECT title FROM observations WHERE project = ?1 AND deleted_at IS NULL "
                                            "AND ifnull(sync_id, '') <> '' ORDER BY id LIMIT ?2",
                                            {kProject, inspected});
  if (!titles) return std::nullopt;
  const auto read = velto::store::read_rows(std::move(*titles), [](const Row& r) { return r.text(0); });
  if (!read) return std::nullopt;
  std::set<std::string> words;
  for (const std::string& title : *read)
    for (std::string& w : velto::store::quoted_terms(title)) words.insert(std::move(w));
  // One statement for every word, so that only the count is timed.
  auto count =
      velto::store::Stmt::prepare(*db, "SELECT count(*) FROM observations_fts WHERE observations_fts MATCH ?1");
  if (!count) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& w : words) {
    const bool counted = count->bind(1, w) && count->step().value_or(false);
    count->reset();
    if (!counted) return std::nullopt;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The report's "inspected" from a scan's printed JSON.
std::optional<std::int64_t> inspected_of(const fs::path& report) {
  const auto printed = velto::bench::big_store_detail::read_json(report);
  if (!printed || !printed->contains("inspected") || !(*printed)["inspected"].is_number_integer()) return std::nullopt;
  return (*printed)["inspected"].get<std::int64_t>();
}

void BM_ConflictsScan(benchmark::State& state, int count, std::vector<std::string> mode) {
  const auto dir = big_store(count);
  if (!dir) {
    state.SkipWithError("the big store could not be made");
    return;
  }
  const auto other = other_velto();
  StoreCopy mine(*dir, "a");
  std::optional<StoreCopy> theirs;
  if (other) theirs.emplace(*dir, "b");
  if (!mine.ok() || (theirs && !theirs->ok())) {
    state.SkipWithError("the big store could not be copied");
    return;
  }
  const fs::path cwd = mine.dir();
  const auto a = scan_argv(velto_binary(), mine.dir(), mode, kProject);
  const auto floor = scan_argv(velto_binary(), mine.dir(), mode, kNoProject);
  std::vector<std::string> b;
  if (other) b = scan_argv(*other, theirs->dir(), mode, kProject);
  // Once each first: the page cache holds the binaries and the stores before anything is timed.
  if (!run_process(a, cwd) || !run_process(floor, cwd) || (other && !run_process(b, cwd))) {
    state.SkipWithError("a scan failed");
    return;
  }
  // The plain scan's count floor: the words of the memories it searched, each counted by FTS5.
  std::optional<std::int64_t> inspected;
  if (mode == std::vector<std::string>{"--dry-run"}) {
    const fs::path report = mine.dir() / "scan-report.json";
    if (!run_process_usage(a, cwd, {}, report) || !(inspected = inspected_of(report))) {
      state.SkipWithError("the scan's report could not be read");
      return;
    }
  }
  std::vector<double> a_wall, b_wall, f_wall, a_cpu, b_cpu, f_cpu, counted;
  for (auto _ : state) {
    const auto x = run_process_usage(a, cwd);
    const auto y = other ? run_process_usage(b, cwd) : std::optional<ProcessUsage>(ProcessUsage{});
    const auto z = run_process_usage(floor, cwd);
    if (!x || !y || !z) {
      state.SkipWithError("a scan failed");
      return;
    }
    if (inspected) {
      const auto took = count_seconds(mine.dir(), *inspected);
      if (!took) {
        state.SkipWithError("the words' rows could not be counted");
        return;
      }
      counted.push_back(*took);
    }
    a_wall.push_back(x->wall);
    a_cpu.push_back(x->cpu);
    f_wall.push_back(z->wall);
    f_cpu.push_back(z->cpu);
    if (other) {
      b_wall.push_back(y->wall);
      b_cpu.push_back(y->cpu);
    }
  }
  state.counters["a_ms"] = median(a_wall) * 1e3;
  state.counters["a_cpu_ms"] = median(a_cpu) * 1e3;
  state.counters["floor_ms"] = median(f_wall) * 1e3;
  state.counters["floor_cpu_ms"] = median(f_cpu) * 1e3;
  state.counters["a_per_floor"] = ratio_median(a_wall, f_wall);
  if (inspected) {
    state.counters["inspected"] = static_cast<double>(*inspected);
    state.counters["count_ms"] = median(counted) * 1e3;
  }
  if (other) {
    state.counters["b_ms"] = median(b_wall) * 1e3;
    state.counters["b_cpu_ms"] = median(b_cpu) * 1e3;
    state.counters["b_per_floor"] = ratio_median(b_wall, f_wall);
    state.counters["b_per_a"] = ratio_median(b_wall, a_wall);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const int count : {1000, 10000, 50000}) {
    const std::string n = std::to_string(count);
    benchmark::RegisterBenchmark(("BM_ConflictsScanDryRun/" + n).c_str(), BM_ConflictsScan, count,
                                 std::vector<std::string>{"--dry-run"})
        ->Iterations(rounds())
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_ConflictsScanJudgePlan/" + n).c_str(), BM_ConflictsScan, count,
                                 std::vector<std::string>{"--semantic", "claude"})
        ->Iterations(rounds())
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

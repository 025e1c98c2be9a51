// The hook an agent runs on every prompt, as a whole process: start, parse, open, store the
// prompt, recall, answer, on a store of 10,000 memories; beside it the floor, a program that
// does nothing but load the same libraries. With VELTO_BENCH_VS naming another build's velto, the
// two run in turn on the same store (docs/performance.md); and the prompt's ranking beside
// FTS5's own bm25 ordering.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "rules/fts_query.hpp"
#include "search/ranked_query.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::BenchStore;
using velto::bench::median;
using velto::bench::run_process;
using velto::bench::run_process_cpu;
using velto::bench::run_process_usage;
using velto::bench::velto_binary;

// A working directory named after the store's project, so detection finds it as an agent's would.
fs::path project_dir() {
  const fs::path dir = BenchStore::get().dir() / "bench";
  fs::create_directories(dir);
  return dir;
}

fs::path payload_file(const std::string& name, const std::string& json) {
  const fs::path file = BenchStore::get().dir() / name;
  std::ofstream(file) << json;
  return file;
}

std::vector<std::string> hook_argv(const std::string& event) {
  return {velto_binary().string(), "--data-dir", BenchStore::get().dir().string(), "hook", event};
}

// What Claude Code sends: no project, so the hook detects it from the working directory.
fs::path claude_prompt_payload() {
  return payload_file("prompt.json", "{\"session_id\":\"bench-hook\",\"transcript_path\":\"/tmp/t.jsonl\",\"cwd\":\"" +
                                         project_dir().string() +
                                         "\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"why does the "
                                         "ledger rounding drift after the w1 import\"}");
}

void time_hook(benchmark::State& state, const std::string& event, const fs::path& payload) {
  if (!BenchStore::get().ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  const std::vector<std::string> argv = hook_argv(event);
  for (auto _ : state) {
    if (!run_process(argv, project_dir(), payload)) {
      state.SkipWithError("velto hook failed");
      return;
    }
  }
}

void BM_HookUserPromptSubmit(benchmark::State& state) {
  time_hook(state, "user-prompt-submit", claude_prompt_payload());
}
BENCHMARK(BM_HookUserPromptSubmit)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the Pi extension sends: it names the project, so no detection runs.
fs::path named_project_payload(const std::string& project) {
  return payload_file("prompt-" + project + ".json",
                      "{\"session_id\":\"bench-hook-" + project + "\",\"project\":\"" + project +
                          "\",\"prompt\":\"why does the ledger rounding drift after the w1 import\"}");
}

void BM_HookUserPromptSubmitNamedProject(benchmark::State& state) {
  time_hook(state, "user-prompt-submit", named_project_payload("bench"));
}
BENCHMARK(BM_HookUserPromptSubmitNamedProject)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project with no memories yet, in a store full of another's: the prompt's words match hundreds
// of memories, none of them this project's.
void BM_HookUserPromptSubmitNewProject(benchmark::State& state) {
  time_hook(state, "user-prompt-submit", named_project_payload("fresh"));
}
BENCHMARK(BM_HookUserPromptSubmitNewProject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrivialStartupSameLibraries(benchmark::State& state) {
  const fs::path trivial = velto_binary().parent_path() / "velto_trivial";
  for (auto _ : state) {
    if (!run_process({trivial.string()}, fs::temp_directory_path())) {
      state.SkipWithError("velto_trivial failed");
      return;
    }
  }
}
BENCHMARK(BM_TrivialStartupSameLibraries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The figure to hold: the prompt hook's CPU time (user and system, of the child alone) over the
// floor's, at most 1.5. The floor loads every library velto is linked with; velto loads some of
// them only at their first call, which a prompt never makes, so the hook is also shown over a
// floor that loads only what velto loads at start (`hook_per_start_floor`): that ratio is velto's
// own work. The floors, the hook and `velto --version` (velto's own start-up) run in turn, so a
// change in the machine's load reaches all of them alike; each is the median of its runs.
void BM_HookPerTrivialStartupCpu(benchmark::State& state) {
  if (!BenchStore::get().ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  const fs::path trivial = velto_binary().parent_path() / "velto_trivial";
  const fs::path trivial_start = velto_binary().parent_path() / "velto_trivial_start";
  const std::vector<std::string> hook = hook_argv("user-prompt-submit");
  const std::vector<std::string> version{velto_binary().string(), "--version"};
  const fs::path payload = claude_prompt_payload();
  std::vector<double> floor_cpu, start_floor_cpu, hook_cpu, version_cpu;
  for (auto _ : state) {
    const auto f = run_process_cpu({trivial.string()}, fs::temp_directory_path());
    const auto s = run_process_cpu({trivial_start.string()}, fs::temp_directory_path());
    const auto h = run_process_cpu(hook, project_dir(), payload);
    const auto v = run_process_cpu(version, fs::temp_directory_path());
    if (!f || !s || !h || !v) {
      state.SkipWithError("a timed process failed");
      return;
    }
    floor_cpu.push_back(*f);
    start_floor_cpu.push_back(*s);
    hook_cpu.push_back(*h);
    version_cpu.push_back(*v);
  }
  const double floor = median(floor_cpu);
  const double start_floor = median(start_floor_cpu);
  state.counters["trivial_cpu_ms"] = floor * 1e3;
  state.counters["trivial_start_cpu_ms"] = start_floor * 1e3;
  state.counters["hook_cpu_ms"] = median(hook_cpu) * 1e3;
  state.counters["version_cpu_ms"] = median(version_cpu) * 1e3;
  state.counters["hook_per_trivial"] = floor > 0 ? median(hook_cpu) / floor : 0;
  state.counters["hook_per_start_floor"] = start_floor > 0 ? median(hook_cpu) / start_floor : 0;
  state.counters["version_per_trivial"] = floor > 0 ? median(version_cpu) / floor : 0;
}
BENCHMARK(BM_HookPerTrivialStartupCpu)->Iterations(61)->Unit(benchmark::kMillisecond)->UseRealTime();

// A mechanism's worth: this build's velto (A) and another build's (B, VELTO_BENCH_VS), the same
// code with one mechanism switched off, run the prompt hook in turn, A B A B, on the same store,
// so that a change in the machine's speed reaches both alike. b_per_a is the median of the pairs'
// ratios of CPU time (how much slower the hook is without the mechanism), with the tenth and
// ninetieth percentiles beside it; each time is the median of its runs.
void BM_HookVersus(benchmark::State& state, const fs::path& other) {
  if (!BenchStore::get().ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  std::vector<std::string> a = hook_argv("user-prompt-submit"), b = a;
  b[0] = other.string();
  const fs::path payload = claude_prompt_payload();
  // Once each first: the page cache holds both binaries before anything is timed.
  if (!run_process(a, project_dir(), payload) || !run_process(b, project_dir(), payload)) {
    state.SkipWithError("a hook failed");
    return;
  }
  std::vector<double> a_cpu, b_cpu, ratio, a_wall, b_wall, a_faults, b_faults;
  for (auto _ : state) {
    const auto x = run_process_usage(a, project_dir(), payload);
    const auto y = run_process_usage(b, project_dir(), payload);
    if (!x || !y) {
      state.SkipWithError("a hook failed");
      return;
    }
    a_cpu.push_back(x->cpu);
    b_cpu.push_back(y->cpu);
    a_wall.push_back(x->wall);
    b_wall.push_back(y->wall);
    a_faults.push_back(static_cast<double>(x->minor_faults));
    b_faults.push_back(static_cast<double>(y->minor_faults));
    if (x->cpu > 0) ratio.push_back(y->cpu / x->cpu);
  }
  std::sort(ratio.begin(), ratio.end());
  const auto at = [&](double q) {
    return ratio.empty() ? 0.0 : ratio[static_cast<std::size_t>(q * (ratio.size() - 1))];
  };
  state.counters["a_cpu_ms"] = median(a_cpu) * 1e3;
  state.counters["b_cpu_ms"] = median(b_cpu) * 1e3;
  state.counters["b_per_a"] = median(ratio);
  state.counters["b_per_a_p10"] = at(0.1);
  state.counters["b_per_a_p90"] = at(0.9);
  state.counters["a_wall_ms"] = median(a_wall) * 1e3;
  state.counters["b_wall_ms"] = median(b_wall) * 1e3;
  state.counters["a_faults"] = median(a_faults);
  state.counters["b_faults"] = median(b_faults);
}

// The prompt's ranking: the 24 best matches of its words over the Porter index, as the hook takes
// its candidates, by the search's own ranking (which reads only the lengths the order needs) and
// by FTS5's bm25 ORDER BY ... LIMIT, which ranks every match in full. The two run in turn in one
// process on the bench store; bm25_per_own is the median of the rounds' ratios, and same_order is
// 1 when they gave the same rows in the same order.
void BM_PromptRankingPerBm25(benchmark::State& state) {
  constexpr int kCandidates = 24;  // as many as the hook takes
  if (!BenchStore::get().ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  velto::store::StoreOptions options;
  options.database_path = BenchStore::get().database();
  auto store = velto::search::open_store(options);
  if (!store) {
    state.SkipWithError("the benchmark store could not be opened");
    return;
  }
  const std::string match = velto::rules::fts_or_query(
      velto::rules::distinct_terms("why does the ledger rounding drift after the w1 import"));
  const std::string index(velto::search::fts_index_name(velto::search::FtsIndex::Porter));
  const std::string bm25_sql = "SELECT rowid FROM " + index + " WHERE " + index + " MATCH ?1 ORDER BY bm25(" + index +
                               ", " VELTO_RANK_WEIGHTS_SQL "), rowid LIMIT ?2";
  auto use = store->use();
  const auto own = [&]() -> std::optional<std::vector<std::int64_t>> {
    auto matches = velto::search::RankedMatches::query(use.db(), velto::search::FtsIndex::Porter, match);
    if (!matches) return std::nullopt;
    std::vector<std::int64_t> ids;
    while (ids.size() < kCandidates) {
      auto next = matches->next();
      if (!next) return std::nullopt;
      if (!*next) break;
      ids.push_back((*next)->rowid);
    }
    return ids;
  };
  const auto bm25 = [&]() -> std::optional<std::vector<std::int64_t>> {
    auto stmt = velto::store::prepare_bound(use.db(), bm25_sql,
                                            {velto::store::SqlValue(std::string_view(match)),
                                             velto::store::SqlValue(static_cast<std::int64_t>(kCandidates))});
    if (!stmt) return std::nullopt;
    auto ids = velto::store::integer_rows(std::move(*stmt));
    if (!ids) return std::nullopt;
    return std::move(*ids);
  };
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  const auto timed = [&](const auto& rank, double& ms) {
    const auto t = std::chrono::steady_clock::now();
    auto ids = rank();
    ms = ms_since(t);
    return ids;
  };
  std::vector<double> own_ms, bm25_ms, ratio;
  bool same = true;
  bool own_first = true;
  for (auto _ : state) {
    // Each goes first in every other round: the second runs on what the first left in the caches.
    double o = 0, f = 0;
    std::optional<std::vector<std::int64_t>> mine, theirs;
    if (own_first) {
      mine = timed(own, o);
      theirs = timed(bm25, f);
    } else {
      theirs = timed(bm25, f);
      mine = timed(own, o);
    }
    own_first = !own_first;
    if (!mine || !theirs) {
      state.SkipWithError("a ranking failed");
      return;
    }
    same = same && *mine == *theirs && mine->size() == kCandidates;
    own_ms.push_back(o);
    bm25_ms.push_back(f);
    if (o > 0) ratio.push_back(f / o);
  }
  state.counters["own_ms"] = median(own_ms);
  state.counters["bm25_ms"] = median(bm25_ms);
  state.counters["bm25_per_own"] = median(ratio);
  state.counters["same_order"] = same;
}
BENCHMARK(BM_PromptRankingPerBm25)->Iterations(1001)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // VELTO_BENCH_PAIRS sets how many pairs the comparison runs.
  if (const char* other = std::getenv("VELTO_BENCH_VS"); other && *other) {
    const char* pairs = std::getenv("VELTO_BENCH_PAIRS");
    benchmark::RegisterBenchmark("BM_HookVersus", BM_HookVersus, fs::path(other))
        ->Iterations(pairs && *pairs ? std::atoi(pairs) : 301)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

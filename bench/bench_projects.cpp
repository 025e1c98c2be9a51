// The project-level reads and the merge: list_projects and project_stats over a store of two
// large projects and twenty small ones, and a merge of two projects of N memories each into
// an enrolled project. One source is enrolled with a pending upsert per memory, so the
// merge also retargets a full queue; the other is not enrolled. The merge is one transaction
// and should grow linearly with N.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "memory/projects.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using velto::store::Db;
using velto::store::SqlValue;

using velto::bench::ScratchDir;

const std::string kContent =
    "The billing service writes every invoice through one connection in WAL mode, so readers never block the "
    "writer; checkpoints run after each batch and the busy timeout stays at five seconds.";

// Reduces the result to success or failure, so the setup steps can be chained with && and stop at
// the first failure.
bool run(Db& db, std::string_view sql, std::initializer_list<SqlValue> values = {}) {
  return velto::store::execute(db, sql, values).has_value();
}

// N memories (one session per 20, a version for one in 10) and N / 10 prompts under the
// project, all in the caller's transaction. A pending upsert per memory when `queued`.
bool fill_project(Db& db, const std::string& project, int n, bool queued) {
  // With n = 40, sessions s0 and s1 start at i = 0 and 20, and versions and prompts are added at
  // 0, 10, 20 and 30.
  for (int i = 0; i < n; ++i) {
    const std::string session = project + "-s" + std::to_string(i / 20);
    // The project name is part of the id, so memory 0 of alpha and memory 0 of beta do not collide
    // when they share a store or are merged.
    const std::string sync_id = "obs-" + project + "-" + std::to_string(i);
    // The session row goes in before the first memory that refers to it; the next 19 memories
    // reuse it.
    if (i % 20 == 0 &&
        !run(db,
             "INSERT INTO sessions (id, project, directory, started_at) VALUES (?1, ?2, '/w', '2026-01-01 00:00:00')",
             {session, project}))
      return false;
    if (!run(db,
             "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, topic_key, "
             "created_at, updated_at) VALUES (?1, ?2, 'decision', ?3, ?4, ?5, 'project', ?6, "
             "'2026-01-02 03:04:05', '2026-01-02 03:04:05')",
             {sync_id, session, "Invoice writes " + std::to_string(i), kContent, project,
              "billing/key-" + std::to_string(i)}))
      return false;
    if (i % 10 == 0) {
      if (!run(db,
               "INSERT INTO observation_versions (observation_sync_id, revision, title, content) "
               "VALUES (?1, 1, 'earlier', 'earlier body')",
               {sync_id}))
        return false;
      if (!run(db, "INSERT INTO prompts (sync_id, session_id, content, project) VALUES (?1, ?2, 'a prompt', ?3)",
               {"prompt-" + sync_id, session, project}))
        return false;
    }
    // The payload is joined as plain text without JSON escaping, which works because the ids and
    // project names used here consist of letters, digits and hyphens. A name with a quote or
    // backslash would break it.
    if (queued && !run(db,
                       "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, project) "
                       "VALUES ('cloud', 'observation', ?1, 'upsert', ?2, ?3)",
                       {sync_id, R"({"sync_id":")" + sync_id + R"(","project":")" + project + R"("})", project}))
      return false;
  }
  return true;
}

// Fills the whole store in one write transaction, which spares a commit per row. Any failed step
// yields nullopt before the commit, and callers report that as a failed setup.
std::optional<velto::store::Store> build_store(const fs::path& dir, int n, bool for_merge) {
  velto::store::StoreOptions options;
  options.database_path = dir / "velto.db";
  auto store = velto::search::open_store(options);
  if (!store) return std::nullopt;
  auto tx = velto::store::begin_write(*store);
  if (!tx) return std::nullopt;
  Db& db = tx->db();
  // OR IGNORE lets the setup go on if the store already has a row for this target, the one the
  // queued mutations name.
  bool ok = run(db, "INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud')");
  if (for_merge) {
    // Enrolls the destination and alpha but not beta, matching the queued flags on the next line:
    // alpha gets a pending mutation per memory, beta none.
    ok = ok && run(db, "INSERT INTO sync_enrolled_projects (project) VALUES ('merged'), ('alpha')");
    ok = ok && fill_project(db, "alpha", n, true) && fill_project(db, "beta", n, false);
  } else {
    ok = ok && fill_project(db, "alpha", n, false) && fill_project(db, "beta", n, false);
    // Adds 20 × 40 = 800 memories, so with n = 1,000 the store holds 2,800 in all.
    for (int p = 0; p < 20; ++p) ok = ok && fill_project(db, "small-" + std::to_string(p), 40, false);
  }
  if (!ok || !velto::store::commit_transaction(std::move(*tx))) return std::nullopt;
  return std::move(*store);
}

void BM_ListProjects(benchmark::State& state) {
  ScratchDir dir;
  auto store = build_store(dir.path(), static_cast<int>(state.range(0)), false);
  if (!store) return state.SkipWithError("store setup failed");
  for (auto _ : state) {
    auto list = velto::memory::list_projects(*store);
    if (!list) return state.SkipWithError(list.error().message().c_str());
    benchmark::DoNotOptimize(list->size());
  }
}

void BM_ProjectStats(benchmark::State& state) {
  ScratchDir dir;
  auto store = build_store(dir.path(), static_cast<int>(state.range(0)), false);
  if (!store) return state.SkipWithError("store setup failed");
  std::vector<std::string> names = {"alpha", "beta"};
  // Two large and 18 small names make 20, the same number passed to project_stats below; two of
  // the small projects in the store are not asked for.
  for (int p = 0; p < 18; ++p) names.push_back("small-" + std::to_string(p));
  for (auto _ : state) {
    auto page = velto::memory::project_stats(*store, names, 20);
    if (!page) return state.SkipWithError(page.error().message().c_str());
    benchmark::DoNotOptimize(page->projects.size());
  }
}

// A merge uses up its sources, so a store cannot serve twice. Each iteration builds its own with
// the clock paused, leaving merge_projects as the timed work.
void BM_MergeTwoProjectsIntoEnrolled(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> sources = {"alpha", "beta"};
  for (auto _ : state) {
    state.PauseTiming();
    // Held in an optional so that the directory can be released at a chosen point, inside the
    // paused part, rather than at the end of the scope.
    std::optional<ScratchDir> dir(std::in_place);
    auto store = build_store(dir->path(), n, true);
    if (!store) return state.SkipWithError("store setup failed");
    state.ResumeTiming();
    auto out = velto::memory::merge_projects(*store, sources, "merged");
    state.PauseTiming();
    if (!out) return state.SkipWithError(out.error().message().c_str());
    // Both sources hold n memories, so n = 2,500 must report 5,000 updated; any other count ends
    // the run rather than timing an incomplete merge.
    if (out->observations_updated != static_cast<std::uint64_t>(2 * n)) return state.SkipWithError("rows missing");
    // The store goes before the directory that holds its database file, and both while the clock
    // is stopped.
    store.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["memories_moved"] = 2.0 * n;
}

BENCHMARK(BM_ListProjects)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectStats)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
// One iteration per run, since each needs a newly filled store and the library would otherwise
// repeat the loop to gather enough time. Sizes double from step to step, so linear growth shows as
// roughly doubled times.
BENCHMARK(BM_MergeTwoProjectsIntoEnrolled)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A sync cycle through the sync server double on 127.0.0.1: one pushing 10,000 local changes in
// batches of 100 and pulling them back in pages of 100, and one with nothing to do (one empty
// push query and one empty pull page).
#include <benchmark/benchmark.h>

#include <optional>

#include "bench_support.hpp"
#include "cloud/autosync.hpp"
#include "cloud/remote.hpp"
#include "rules/project_name.hpp"
#include "search/store_open.hpp"
#include "support/sync_server.hpp"
#include "sync/enrollment.hpp"
#include "sync/push_queue.hpp"
#include "sync/target.hpp"

namespace {

using velto::bench::ScratchDir;

// Times run_sync_cycle against the server double, once with a full queue and once with an empty
// one. Both benchmarks take the same path: enrolled_store opens a database in a ScratchDir with
// the project enrolled, and worker_for ties a worker to that store and to the double's address.
// The worker works on the caller's store, so the store and the double are declared before it and
// outlive it. server.allow has to name the same token and project that worker_for uses.
constexpr int kChanges = 10000;

// A store whose project "bench" is enrolled, so every seeded memory is a pending change.
std::optional<velto::store::Store> enrolled_store(const ScratchDir& dir, int memories) {
  velto::store::StoreOptions options;
  options.database_path = dir.path() / "velto.db";
  {
    // Enrollment comes before seeding, so the memories are written to a project that is already
    // enrolled. The block ends this first store before seed_bench_store gets the same path.
    auto store = velto::search::open_store(options);
    if (!store || !velto::sync::enroll_project(*store, velto::rules::ProjectName::normalize("bench")))
      return std::nullopt;
  }
  // With zero memories seeding is skipped, which leaves the idle benchmark an enrolled project
  // with nothing in it.
  if (memories > 0 && !velto::bench::seed_bench_store(options.database_path, memories)) return std::nullopt;
  auto store = velto::search::open_store(options);
  if (!store) return std::nullopt;
  return std::move(*store);
}

std::optional<velto::cloud::AutosyncWorker> worker_for(velto::store::Store& store,
                                                       const velto::testing::SyncServerDouble& server) {
  auto client = velto::cloud::validate_cloud_server_url(server.base(), "bench-token");
  if (!client) return std::nullopt;
  auto options = velto::cloud::default_autosync_options();
  options.allowed_projects = {"bench"};
  auto worker = velto::cloud::new_autosync_worker(store, std::move(*client), std::move(options));
  if (!worker) return std::nullopt;
  return std::move(*worker);
}

void BM_CycleOf10000Changes(benchmark::State& state) {
  std::int64_t changes = 0;
  for (auto _ : state) {
    // A cycle empties the queue, so each iteration needs a new store and a new double, built off
    // the clock.
    state.PauseTiming();
    ScratchDir dir;
    velto::testing::SyncServerDouble server;
    server.allow("bench-token", {"bench"});
    auto store = enrolled_store(dir, kChanges);
    // SkipWithError only marks the run as failed; the return is what leaves the loop.
    if (!store) return state.SkipWithError("could not seed the store");
    auto worker = worker_for(*store, server);
    if (!worker) return state.SkipWithError("could not build the worker");
    // The memories' journal rows and their session's.
    auto pending = velto::sync::count_pending_mutations(*store, "cloud");
    if (!pending || *pending < kChanges) return state.SkipWithError("the memories were not journaled");
    changes = *pending;
    state.ResumeTiming();
    if (!velto::cloud::run_sync_cycle(*worker)) return state.SkipWithError("the cycle failed");
    state.PauseTiming();
    if (static_cast<std::int64_t>(server.log().size()) != changes)
      return state.SkipWithError("not every change reached the double");
    auto left = velto::sync::count_pending_mutations(*store, "cloud");
    auto target = velto::sync::ensure_sync_target(*store, "cloud");
    // The double is new in every iteration, so the last pulled sequence number can be compared
    // with the number of changes.
    if (!left || *left != 0 || !target || target->last_pulled_seq != changes)
      return state.SkipWithError("the cycle did not acknowledge and pull back every change");
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(changes);
}
// Wall time is used because waiting for the server's replies costs this thread no CPU time.
BENCHMARK(BM_CycleOf10000Changes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CycleWithNothingToDo(benchmark::State& state) {
  ScratchDir dir;
  velto::testing::SyncServerDouble server;
  server.allow("bench-token", {"bench"});
  auto store = enrolled_store(dir, 0);
  if (!store) return state.SkipWithError("could not open the store");
  auto worker = worker_for(*store, server);
  if (!worker) return state.SkipWithError("could not build the worker");
  for (auto _ : state)
    if (!velto::cloud::run_sync_cycle(*worker)) return state.SkipWithError("the cycle failed");
}
BENCHMARK(BM_CycleWithNothingToDo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

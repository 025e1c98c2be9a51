// What journaling adds to a memory write: one committed transaction that inserts a memory
// row (its full-text triggers included) alone, then with the memory's journal change for a
// project that is not enrolled (the gate says no), then for an enrolled one (session check,
// payload, journal row, two state rows).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"

namespace {

namespace fs = std::filesystem;
using velto::store::Db;
using velto::store::Observation;

using velto::bench::ScratchDir;

// Only the sync id, title, content and hash are bound. The literals must match the session
// inserted in run and the fields of its Observation, since the journal call is given that struct.
constexpr std::string_view kInsertMemory =
    "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, normalized_hash, "
    "created_at, updated_at) VALUES (?1, 's1', 'decision', ?2, ?3, 'billing', 'project', ?4, "
    "'2026-01-02 03:04:05', '2026-01-02 03:04:05')";

const std::string kContent =
    "The billing service writes every invoice through one connection in WAL mode, so readers never block the "
    "writer; checkpoints run after each batch and the busy timeout stays at five seconds. Retries are left to the "
    "caller, which knows whether the request is idempotent. Decided after the outage of the nightly export.";

// NotEnrolled and Enrolled run the same code in the loop; they differ only in the enrolment row
// inserted during setup.
enum class Journal { None, NotEnrolled, Enrolled };

// Each call opens a store in a new scratch directory, so n can restart at 1 without meeting the
// sync ids of an earlier call.
void run(benchmark::State& state, Journal journal) {
  ScratchDir dir;
  velto::store::StoreOptions options;
  options.database_path = dir.path() / "velto.db";
  auto store = velto::search::open_store(options);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  {
    // The inner block ends this use of the store before the loop begins its write transactions.
    auto use = store->use();
    Db& db = use.db();
    bool ok = velto::store::execute(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'billing', '/w')")
                  .has_value();
    if (journal == Journal::Enrolled)
      ok = ok && velto::store::execute(db, "INSERT INTO sync_enrolled_projects (project) VALUES ('billing')");
    if (!ok) {
      state.SkipWithError("setup failed");
      return;
    }
  }

  // Fields that stay the same are filled once, outside the timed loop; sync_id, title and id
  // change with each memory.
  Observation memory;
  memory.session_id = "s1";
  memory.type = "decision";
  memory.project = "billing";
  memory.scope = "project";
  memory.revision_count = 1;
  memory.duplicate_count = 1;
  memory.created_at = memory.updated_at = "2026-01-02 03:04:05";
  memory.content = kContent;
  const velto::rules::ProjectName project = velto::rules::ProjectName::from_store(*memory.project);

  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    memory.sync_id = "obs-" + std::to_string(n);
    memory.title = "Invoice writes go through one connection " + std::to_string(n);
    auto tx = velto::store::begin_write(*store);
    if (!tx) {
      state.SkipWithError(tx.error().message().c_str());
      return;
    }
    // The counter's digits serve as normalized_hash: row 7 gets "7", distinct from the others and
    // with no hashing in the timed work.
    const std::string hash = std::to_string(n);
    auto inserted = velto::store::execute(tx->db(), kInsertMemory, {memory.sync_id, memory.title, kContent, hash});
    if (!inserted) {
      state.SkipWithError(inserted.error().message().c_str());
      return;
    }
    // Read straight after the insert, before the journal adds rows of its own on this connection.
    memory.id = tx->db().last_insert_rowid();
    if (journal != Journal::None) {
      // Runs in the memory's own transaction, so the row and its journal change are committed
      // together or not at all.
      if (auto ok = velto::sync::enqueue_observation_upsert(tx->db(), memory, project); !ok) {
        state.SkipWithError(ok.error().message().c_str());
        return;
      }
    }
    // The commit is inside the timed loop, so its cost is part of each of the three results.
    if (auto ok = velto::store::commit_transaction(std::move(*tx)); !ok) {
      state.SkipWithError(ok.error().message().c_str());
      return;
    }
  }
}

void BM_InsertMemoryOnly(benchmark::State& state) { run(state, Journal::None); }
void BM_InsertMemoryNotEnrolled(benchmark::State& state) { run(state, Journal::NotEnrolled); }
void BM_InsertMemoryEnrolled(benchmark::State& state) { run(state, Journal::Enrolled); }

// Read the three as differences: the second less the first is the price of the enrolment check,
// the third less the second that of writing the journal.
BENCHMARK(BM_InsertMemoryOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertMemoryNotEnrolled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertMemoryEnrolled)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

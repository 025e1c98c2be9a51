// The store side of sync at volume: applying a pulled page of 1,000 memory upserts (each its
// own transaction with the watermark and the replay of parked relations), beside the floor of 1,000 bare transactions
// that insert the same memory rows; and loading and acknowledging 10,000 pending journal rows in batches of 100.
//
// And `velto cloud sync` of a whole big store (big_store.hpp: 1,000, 10,000 and 50,000 memories
// filled by `velto import`, every project enrolled) against the sync server double, which hands
// the machine back its own changes as it hands them to any other machine; beside the floor of the
// same push alone, from a server that hands nothing back. The second argument is the build: 0 this
// one, 1 the velto that VELTO_BENCH_BASE names (each on a store its own import filled). The time
// is the command's, from its start to its end; the store's copy and the enrolment are not timed.
// Each also counts what the sync wrote of the rows the store held (memories_rewritten,
// index_rows_written): a pull of the machine's own changes writes none. And it splits the time at
// the server's first pull request: push_s, pull_s (the pull of the machine's own changes, all the
// server holds) and pull_over_push, the same of the command's processor time (push_cpu_s,
// pull_cpu_s, pull_over_push_cpu), and the server double's share of each (server_push_s,
// server_pull_s). To compare a build with the own changes passed over against one
// without, build the second with -DVELTO_OWN_CHANGES_SKIP=OFF and name it in VELTO_BENCH_BASE.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "big_store.hpp"
#include "pull/pull.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/sync_server.hpp"
#include "sync/push_queue.hpp"

namespace {

using velto::bench::ScratchDir;
using velto::store::Db;
using velto::store::SyncMutationRow;

constexpr int kPage = 1000;
constexpr int kQueue = 10000;

const std::string kContent =
    "The billing service writes every invoice through one connection in WAL mode, so readers never block the "
    "writer; checkpoints run after each batch and the busy timeout stays at five seconds. Retries are left to the "
    "caller, which knows whether the request is idempotent. Decided after the outage of the nightly export.";

constexpr std::string_view kInsertMemory =
    "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, normalized_hash, "
    "created_at, updated_at) VALUES (?1, 's1', 'decision', ?2, ?3, 'billing', 'project', ?4, "
    "'2026-01-02 03:04:05', '2026-01-02 03:04:05')";

struct Fixture {
  ScratchDir dir;
  std::optional<velto::store::Store> store;

  bool open(benchmark::State& state) {
    velto::store::StoreOptions options;
    options.database_path = dir.path() / "velto.db";
    auto opened = velto::search::open_store(options);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return false;
    }
    store.emplace(std::move(*opened));
    return exec(state, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'billing', '/w')") &&
           exec(state, "INSERT INTO sync_enrolled_projects (project) VALUES ('billing')");
  }
  bool exec(benchmark::State& state, std::string_view sql) {
    auto use = store->use();
    if (auto ok = velto::store::execute(use.db(), sql); !ok) {
      state.SkipWithError(ok.error().message().c_str());
      return false;
    }
    return true;
  }
};

std::string memory_payload(int n) {
  return R"({"id":)" + std::to_string(n) + R"(,"sync_id":"obs-)" + std::to_string(n) +
         R"(","session_id":"s1","type":"decision","title":"Invoice writes go through one connection )" +
         std::to_string(n) + R"(","content":")" + kContent +
         R"(","project":"billing","scope":"project","revision_count":1,"duplicate_count":1,)"
         R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:05"})";
}

void BM_ApplyPulledPageOfMemoryUpserts(benchmark::State& state) {
  Fixture f;
  if (!f.open(state)) return;
  std::vector<SyncMutationRow> page;
  for (int n = 1; n <= kPage; ++n) {
    SyncMutationRow c;
    c.seq = n;
    c.entity = "observation";
    c.entity_key = "obs-" + std::to_string(n);
    c.op = "upsert";
    c.payload = memory_payload(n);
    c.project = "billing";
    c.source = "remote";
    page.push_back(std::move(c));
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.exec(state, "DELETE FROM observations") || !f.exec(state, "UPDATE sync_state SET last_pulled_seq = 0"))
      return;
    state.ResumeTiming();
    for (const SyncMutationRow& c : page) {
      auto out = velto::pull::apply_pulled_change(*f.store, "cloud", c, {});
      if (!out || *out != velto::pull::PulledOutcome::Applied) {
        state.SkipWithError(out ? "a change was not applied" : out.error().message().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}

void BM_FloorInsertSameMemoriesOneTransactionEach(benchmark::State& state) {
  Fixture f;
  if (!f.open(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.exec(state, "DELETE FROM observations")) return;
    state.ResumeTiming();
    for (int n = 1; n <= kPage; ++n) {
      auto tx = velto::store::begin_write(*f.store);
      const std::string sync_id = "obs-" + std::to_string(n);
      const std::string title = "Invoice writes go through one connection " + std::to_string(n);
      if (!tx || !velto::store::execute(tx->db(), kInsertMemory, {sync_id, title, kContent, sync_id}) ||
          !velto::store::commit_transaction(std::move(*tx))) {
        state.SkipWithError("insert failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}

void BM_LoadAndAcknowledgePendingChanges(benchmark::State& state) {
  Fixture f;
  if (!f.open(state)) return;
  const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(kQueue) +
                           ") INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, project) "
                           "SELECT 'cloud', 'observation', 'obs-' || i, 'upsert', '{\"sync_id\":\"obs-' || i || '\"}', "
                           "CASE WHEN i % 10 = 0 THEN 'other' ELSE 'billing' END FROM n";
  if (!f.exec(state, "INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud')") || !f.exec(state, fill)) return;
  const std::vector<std::string> allowed{"billing", "other"};
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.exec(state, "UPDATE sync_mutations SET acked_at = NULL")) return;
    state.ResumeTiming();
    std::int64_t pushed = 0;
    for (;;) {
      auto batch = velto::sync::load_push_batch(*f.store, "cloud", allowed, velto::sync::kMaxPushBatch);
      if (!batch) {
        state.SkipWithError(batch.error().message().c_str());
        return;
      }
      if (batch->empty()) break;
      std::vector<std::int64_t> seqs;
      seqs.reserve(batch->size());
      for (const auto& row : *batch) seqs.push_back(row.seq);
      if (auto ok = velto::sync::ack_pushed_mutations(*f.store, "cloud", seqs); !ok) {
        state.SkipWithError(ok.error().message().c_str());
        return;
      }
      pushed += static_cast<std::int64_t>(seqs.size());
    }
    if (pushed != kQueue) {
      state.SkipWithError("not every change was pushed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueue);
}

// The user and system time so far of this process's running child named `name`, in seconds; -1
// when there is none.
double child_cpu_seconds(std::string_view name) {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    // pid (comm) state ppid ... utime stime: fields 14 and 15, counted after the name's ")".
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || text.substr(open + 1, close - open - 1) != name)
      continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long long ppid = 0, skip = 0, utime = 0, stime = 0;
    fields >> state >> ppid;
    if (ppid != self) continue;
    for (int i = 0; i < 9; ++i) fields >> skip;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// The velto of the build asked for, or empty when it is not there to run.
std::filesystem::path build_velto(std::int64_t which) {
  if (which == 0) return velto::bench::velto_binary();
  const char* base = std::getenv("VELTO_BENCH_BASE");
  return base && *base ? std::filesystem::path(base) : std::filesystem::path();
}

std::vector<std::string> store_projects(const std::filesystem::path& dir) {
  velto::store::StoreOptions options;
  options.database_path = dir / "velto.db";
  auto store = velto::search::open_store(options);
  if (!store) return {};
  auto use = store->use();
  auto stmt = velto::store::prepare(use.db(), "SELECT DISTINCT project FROM observations ORDER BY project");
  if (!stmt) return {};
  auto projects = velto::store::text_rows(std::move(*stmt));
  return projects ? *projects : std::vector<std::string>{};
}

// What a sync wrote of the rows the store held: the memories whose row differs from the imported
// store's, and the rows of the full-text indexes' data that differ (an update re-indexes a memory
// even when it writes the values it held). -1 when they could not be read.
struct Rewritten {
  std::int64_t memories = -1;
  std::int64_t index_rows = -1;
};

Rewritten rewritten(const std::filesystem::path& synced, const std::filesystem::path& imported) {
  auto db = Db::open(synced.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db) return {};
  const std::string attach = "ATTACH 'file:" + imported.string() + "?mode=ro' AS imported";
  if (!db->exec(attach)) return {};
  auto count = [&](std::string_view table) -> std::int64_t {
    const std::string sql = "SELECT count(*) FROM (SELECT * FROM main." + std::string(table) +
                            " EXCEPT SELECT * FROM imported." + std::string(table) + ")";
    auto n = velto::store::query_required_row(*db, sql, {}, [](const velto::store::Row& r) { return r.integer(0); });
    return n ? *n : -1;
  };
  Rewritten out;
  out.memories = count("observations");
  out.index_rows = 0;
  for (std::string_view table :
       {"observations_fts_data", "observations_exact_data", "observations_stemmed_data", "prompts_fts_data"}) {
    const std::int64_t n = count(table);
    out.index_rows = n < 0 || out.index_rows < 0 ? -1 : out.index_rows + n;
  }
  return out;
}

void cloud_sync_whole_store(benchmark::State& state, bool silent) {
  const int memories = static_cast<int>(state.range(0));
  const std::filesystem::path velto = build_velto(state.range(1));
  if (velto.empty()) return state.SkipWithError("VELTO_BENCH_BASE names no velto to compare with");
  const auto store = velto::bench::big_store(memories, velto);
  if (!store) return state.SkipWithError("the big store could not be made");
  const std::vector<std::string> projects = store_projects(*store);
  if (projects.empty()) return state.SkipWithError("the big store holds no project");
  std::size_t changes = 0;
  double cpu = 0, push_s = 0, pull_s = 0, server_push_s = 0, server_pull_s = 0, push_cpu = 0, pull_cpu = 0;
  Rewritten written;
  for (auto _ : state) {
    ScratchDir dir;
    const std::filesystem::path data = dir.path() / "data";
    if (!velto::bench::copy_big_store(*store, data)) return state.SkipWithError("the store could not be copied");
    velto::testing::SyncServerDouble server;
    server.allow("bench-token", {"*"});
    server.set_silent(silent);
    std::vector<std::string> enrol{velto.string(), "--data-dir", data.string(), "cloud",   "config",
                                   "set",          "--server",   server.base(), "--token", "bench-token"};
    for (const std::string& project : projects) enrol.insert(enrol.end(), {"--project", project});
    if (!velto::bench::run_process(enrol, dir.path())) return state.SkipWithError("the enrolment failed");
    const std::filesystem::path report = dir.path() / "sync.json";
    const auto started = std::chrono::steady_clock::now();
    // The command's processor time when its push is over, read when the first pull request comes in.
    std::atomic<bool> ended{false};
    double cpu_at_pull = -1;
    std::thread watcher([&] {
      while (!ended && !server.first_pull_at()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (server.first_pull_at()) cpu_at_pull = child_cpu_seconds("velto");
    });
    const auto usage = velto::bench::run_process_usage({velto.string(), "--data-dir", data.string(), "cloud", "sync"},
                                                       dir.path(), {}, report);
    ended = true;
    watcher.join();
    if (!usage) return state.SkipWithError("cloud sync failed");
    if (cpu_at_pull >= 0) {
      push_cpu += cpu_at_pull;
      pull_cpu += usage->cpu - cpu_at_pull;
    }
    // The push is over when the first pull request comes in; the pull runs from there to the end.
    if (const auto pulled = server.first_pull_at()) {
      const double push = std::chrono::duration<double>(*pulled - started).count();
      push_s += push;
      pull_s += usage->wall - push;
    }
    server_push_s += server.busy().push.count();
    server_pull_s += server.busy().pull.count();
    std::ifstream in(report);
    const auto status = nlohmann::json::parse(in, nullptr, false);
    if (!status.is_object() || status.value("phase", "") != "healthy")
      return state.SkipWithError("cloud sync did not end healthy");
    state.SetIterationTime(usage->wall);
    cpu += usage->cpu;
    changes = server.log().size();
    state.PauseTiming();
    written = rewritten(data / "velto.db", *store / "velto.db");
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(changes);
  // Of the last run: the memories whose row the sync changed, and the rows of index data it wrote.
  state.counters["memories_rewritten"] = static_cast<double>(written.memories);
  state.counters["index_rows_written"] = static_cast<double>(written.index_rows);
  // The command's own processor time, user and system, per run.
  state.counters["velto_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  // Its wall time split at the first pull request: the push (with the command's start), and the pull
  // (with its end), each per run, and the one over the other. A pull from a server that hands back
  // nothing (BM_FloorPushWholeStore) is its few empty pages.
  state.counters["push_s"] = benchmark::Counter(push_s, benchmark::Counter::kAvgIterations);
  state.counters["pull_s"] = benchmark::Counter(pull_s, benchmark::Counter::kAvgIterations);
  state.counters["pull_over_push"] = push_s > 0 ? pull_s / push_s : 0;
  // The command's processor time split the same way, and the one over the other.
  state.counters["push_cpu_s"] = benchmark::Counter(push_cpu, benchmark::Counter::kAvgIterations);
  state.counters["pull_cpu_s"] = benchmark::Counter(pull_cpu, benchmark::Counter::kAvgIterations);
  state.counters["pull_over_push_cpu"] = push_cpu > 0 ? pull_cpu / push_cpu : 0;
  // The server double's share of each, spent answering in this process.
  state.counters["server_push_s"] = benchmark::Counter(server_push_s, benchmark::Counter::kAvgIterations);
  state.counters["server_pull_s"] = benchmark::Counter(server_pull_s, benchmark::Counter::kAvgIterations);
}

// The push of every change and the pull of them all back.
void BM_CloudSyncWholeStore(benchmark::State& state) { cloud_sync_whole_store(state, false); }
// The floor: the same push, and a pull that brings nothing.
void BM_FloorPushWholeStore(benchmark::State& state) { cloud_sync_whole_store(state, true); }

BENCHMARK(BM_ApplyPulledPageOfMemoryUpserts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorInsertSameMemoriesOneTransactionEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndAcknowledgePendingChanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudSyncWholeStore)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudSyncWholeStore)
    ->ArgsProduct({{50000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorPushWholeStore)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorPushWholeStore)
    ->ArgsProduct({{50000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of the full doctor report on stores of 10,000 and 100,000 memories. Every check reads
// whole tables once, so the time per memory should stay flat as the store grows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "doctor/diagnostics.hpp"
#include "rules/normalize.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto::store;
using namespace velto::doctor;

using velto::bench::ScratchDir;

// Measures doctor_checks on generated stores, first as the whole report and then one check code at
// a time. Both benchmarks get their store from store_with, which builds one per size on the first
// request and keeps it in a static map, so later runs of that size pay no setup. The texts depend
// only on the row number, so a size has the same memories in every process. When a build fails,
// store_with returns null with the message in error, and the benchmark is skipped.
constexpr const char* kWords[] = {"cache",   "index",   "session", "token",  "parser", "deploy", "schema",
                                  "request", "timeout", "retry",   "buffer", "config", "stream", "worker"};

// A memory body of about 400 bytes whose words vary with its number.
std::string body_of(std::int64_t n) {
  std::string out = "We decided to ";
  for (int i = 0; i < 48; ++i) {
    // There are 14 words, so n * 7 gives a start of 0 for even n and 7 for odd n. The step of 3
    // shares no factor with 14, so all the words come up before one repeats: memory 1 begins with
    // request, buffer, worker.
    out += kWords[(n * 7 + i * 3) % std::size(kWords)];
    out += (i % 9 == 8) ? ". " : " ";
  }
  // The closing number makes each body distinct, even where the words before it are the same.
  out += "Memory " + std::to_string(n) + ".";
  return out;
}

// Members are destroyed in reverse order, so the store closes before its directory object goes.
struct BenchStore {
  ScratchDir dir;
  std::unique_ptr<Store> store;
};

// One store per size, built once with one transaction of direct inserts; the triggers keep the
// indexes and stems as a writer would.
Store* store_with(std::int64_t memories, std::string& error) {
  static std::map<std::int64_t, std::unique_ptr<BenchStore>> built;
  if (auto it = built.find(memories); it != built.end()) return it->second->store.get();
  // The entry stays local until the commit has succeeded. A failure on the way drops it, so the
  // map never holds a half-filled store.
  auto entry = std::make_unique<BenchStore>();
  StoreOptions options;
  options.database_path = entry->dir.path() / "velto.db";
  options.model_dir = std::nullopt;
  auto opened = velto::search::open_store(std::move(options));
  if (!opened) {
    error = opened.error().message();
    return nullptr;
  }
  entry->store = std::make_unique<Store>(std::move(*opened));
  {
    auto tx = begin_write(*entry->store);
    if (!tx) {
      error = tx.error().message();
      return nullptr;
    }
    // Every memory below names this session, so it is inserted first.
    if (auto r = execute(tx->db(), "INSERT INTO sessions (id, project, directory) VALUES ('s-1', 'bench', '/work')");
        !r) {
      error = r.error().message();
      return nullptr;
    }
    auto stmt = prepare(tx->db(),
                        "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, "
                        "topic_key, normalized_hash) VALUES (?1, 's-1', ?2, ?3, ?4, ?5, 'project', ?6, ?7)");
    if (!stmt) {
      error = stmt.error().message();
      return nullptr;
    }
    constexpr const char* kTypes[] = {"decision", "bugfix", "pattern", "discovery", "config"};
    for (std::int64_t n = 0; n < memories; ++n) {
      const std::string sync_id = "obs-" + std::to_string(n);
      const std::string title = std::string(kWords[n % std::size(kWords)]) + " note " + std::to_string(n);
      const std::string body = body_of(n);
      // Twenty projects share the memories evenly: 500 each at 10,000 and 5,000 each at 100,000.
      const std::string project = "project-" + std::to_string(n % 20);
      const std::string topic = "topic/" + std::to_string(n);
      // The hash is computed from the very body stored beside it, so the two agree.
      const std::string hash = velto::rules::compute_normalized_hash(body);
      if (auto b = bind_values(
              *stmt, std::initializer_list<SqlValue>{sync_id, kTypes[n % 5], title, body, project, topic, hash});
          !b) {
        error = b.error().message();
        return nullptr;
      }
      if (auto r = stmt->run(); !r) {
        error = r.error().message;
        return nullptr;
      }
      // SQLite refuses new bindings on a statement that was stepped and not reset.
      stmt->reset();
    }
    // The statement belongs to the transaction's connection, so it is released before the
    // transaction is moved into the commit.
    stmt = Stmt();
    if (auto c = commit_transaction(std::move(*tx)); !c) {
      error = c.error().message();
      return nullptr;
    }
  }
  return built.emplace(memories, std::move(entry)).first->second->store.get();
}

void BM_DoctorReport(benchmark::State& state) {
  std::string error;
  Store* store = store_with(state.range(0), error);
  if (store == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    // No code is given here, which asks for the full report; BM_DoctorCheck passes one in the same
    // place.
    auto answer = doctor_checks(*store, std::nullopt, std::nullopt);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      return;
    }
    if (!answer->report.healthy) {
      state.SkipWithError("the benchmark store is not healthy");
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["memories"] = static_cast<double>(state.range(0));
  // The rate is memories per second over all iterations, and kInvert turns it into seconds per
  // memory: 10,000 memories at 50 ms a report give 5 microseconds.
  state.counters["per_memory"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DoctorReport)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each check alone, to show which ones the report's time goes to.
void BM_DoctorCheck(benchmark::State& state) {
  std::string error;
  Store* store = store_with(state.range(0), error);
  if (store == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The second argument is an index into DOCTOR_CHECK_CODES, and the label shows the code in its
  // place.
  const std::string_view code = DOCTOR_CHECK_CODES[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(std::string(code));
  for (auto _ : state) {
    auto answer = doctor_checks(*store, code, std::nullopt);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
// Runs every check at both sizes. CreateDenseRange includes its upper end, hence the size minus
// one.
BENCHMARK(BM_DoctorCheck)
    ->ArgsProduct({{10'000, 100'000},
                   benchmark::CreateDenseRange(0, static_cast<int>(DOCTOR_CHECK_CODES.size()) - 1, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

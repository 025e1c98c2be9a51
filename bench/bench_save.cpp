// Cost of saving a memory into stores of 1,000, 10,000 and 100,000 memories of realistic
// text, beside the floor any indexed write pays: one bare SQLite transaction inserting a
// row into a table with a single FTS5 index, on the same file system with the same pragmas.
//
// The text is drawn from a vocabulary of 30,000 made-up words with a Zipf-like frequency:
// titles of about five words, bodies of 20 to 120. Each store size is built once, as one
// transaction of direct inserts, and copied for every run so a run starts from that size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "memory/save.hpp"
#include "memory/sessions.hpp"
#include "search/store_open.hpp"
#include "store/dashboard_counts.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;

using velto::bench::ScratchDir;

// Made-up words with a Zipf-like frequency (weight 1/rank).
class Corpus {
 public:
  explicit Corpus(std::uint64_t seed) : rng_(seed) {
    static const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "ti",  "vo",  "pe",  "da",
                                             "gri", "sto", "bel", "mar", "qui", "zen", "fal", "dor", "ish", "ent",
                                             "con", "pra", "lu",  "er",  "os",  "an",  "ti",  "ver", "col", "ux"};
    constexpr std::size_t kWords = 30000;
    std::mt19937_64 build(7);
    std::uniform_int_distribution<std::size_t> syllable(0, std::size(kSyllables) - 1);
    std::uniform_int_distribution<int> length(1, 4);
    words_.reserve(kWords);
    double total = 0;
    for (std::size_t i = 0; i < kWords; ++i) {
      std::string w;
      const int n = length(build);
      for (int k = 0; k < n; ++k) w += kSyllables[syllable(build)];
      w += std::to_string(i % 97);  // keeps the words distinct without a lookup
      words_.push_back(std::move(w));
      total += 1.0 / static_cast<double>(i + 1);
      cumulative_.push_back(total);
    }
  }

  std::string text(std::size_t min_words, std::size_t max_words) {
    std::uniform_int_distribution<std::size_t> count(min_words, max_words);
    std::uniform_real_distribution<double> pick(0, cumulative_.back());
    const std::size_t n = count(rng_);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), pick(rng_)) - cumulative_.begin();
      if (i) out += ' ';
      out += words_[static_cast<std::size_t>(at)];
    }
    return out;
  }
  std::string title() { return text(4, 6); }
  std::string body() { return text(20, 120); }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The bare floor: a row and its one FTS5 index entry.
constexpr const char* kFloorSchema =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
    "CREATE TABLE docs (id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE docs_fts USING fts5(title, body, content='docs', content_rowid='id');"
    "CREATE TRIGGER docs_ai AFTER INSERT ON docs BEGIN "
    "INSERT INTO docs_fts (rowid, title, body) VALUES (new.id, new.title, new.body); END;";

// One template file per store size and kind, built on first use and kept for the process.
struct Templates {
  ScratchDir dir;
  std::map<std::pair<bool, std::int64_t>, fs::path> files;
};
Templates& templates() {
  static Templates t;
  return t;
}

std::optional<fs::path> build_store_template(std::int64_t size) {
  const fs::path path = templates().dir.path() / ("store-" + std::to_string(size) + ".db");
  {
    velto::store::StoreOptions options;
    options.database_path = path;
    auto store = velto::search::open_store(options);
    if (!store) return std::nullopt;
    if (!velto::memory::ensure_session(*store, "s1", velto::rules::ProjectName::normalize("billing"), "/work/billing",
                                       false))
      return std::nullopt;
    Corpus corpus(1);
    auto tx = velto::store::begin_write(*store);
    if (!tx) return std::nullopt;
    for (std::int64_t i = 0; i < size; ++i) {
      const std::string title = corpus.title();
      const std::string body = corpus.body();
      const std::string sync_id = "obs-bench" + std::to_string(i);
      const std::string hash = velto::rules::compute_normalized_hash(body);
      if (!velto::store::execute(tx->db(),
                                 "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, "
                                 "normalized_hash, created_at, updated_at) VALUES (?1, 's1', 'discovery', ?2, ?3, "
                                 "'billing', 'project', ?4, datetime('now', '-1 day'), datetime('now', '-1 day'))",
                                 {sync_id, title, body, hash})) {
        return std::nullopt;
      }
    }
    if (!velto::store::commit_transaction(std::move(*tx))) return std::nullopt;
    auto use = store->use();
    if (!velto::store::execute(use.db(), "PRAGMA wal_checkpoint(TRUNCATE)")) return std::nullopt;
  }
  return path;
}

std::optional<fs::path> build_floor_template(std::int64_t size) {
  const fs::path path = templates().dir.path() / ("floor-" + std::to_string(size) + ".db");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return std::nullopt;
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, sqlite3_close);
  if (!exec(db, kFloorSchema) || !exec(db, "BEGIN")) return std::nullopt;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO docs (title, body) VALUES (?1, ?2)", -1, &raw, nullptr) != SQLITE_OK)
    return std::nullopt;
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  Corpus corpus(1);
  for (std::int64_t i = 0; i < size; ++i) {
    const std::string title = corpus.title();
    const std::string body = corpus.body();
    sqlite3_bind_text(raw, 1, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) return std::nullopt;
    sqlite3_reset(raw);
  }
  if (!exec(db, "COMMIT") || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)")) return std::nullopt;
  return path;
}

// A fresh copy of the template of that size in its own directory.
std::optional<fs::path> copy_of(bool floor, std::int64_t size, const ScratchDir& into) {
  auto& files = templates().files;
  auto found = files.find({floor, size});
  if (found == files.end()) {
    auto built = floor ? build_floor_template(size) : build_store_template(size);
    if (!built) return std::nullopt;
    found = files.emplace(std::pair{floor, size}, *built).first;
  }
  const fs::path target = into.path() / "velto.db";
  std::error_code ec;
  fs::copy_file(found->second, target, ec);
  if (ec) return std::nullopt;
  return target;
}

// `type` decides whether the save also schedules a review date (a second write of the row).
void run_saves(benchmark::State& state, const char* type) {
  ScratchDir dir;
  const auto path = copy_of(false, state.range(0), dir);
  if (!path) {
    state.SkipWithError("the store could not be built");
    return;
  }
  velto::store::StoreOptions options;
  options.database_path = *path;
  auto store = velto::search::open_store(options);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  Corpus corpus(2);
  for (auto _ : state) {
    state.PauseTiming();
    velto::memory::ObservationDraft draft;
    draft.session_id = "s1";
    draft.type = type;
    draft.title = corpus.title();
    draft.content = corpus.body();
    draft.scope = "project";
    draft.project = velto::rules::ProjectName::normalize("billing");
    state.ResumeTiming();
    auto saved = velto::memory::save_observation(*store, draft, std::nullopt);
    if (!saved) {
      state.SkipWithError(saved.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(saved);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SaveObservation(benchmark::State& state) { run_saves(state, "bugfix"); }
void BM_SaveDecision(benchmark::State& state) { run_saves(state, "decision"); }

// What the store's own schema costs before any save logic: the memory row inserted directly
// in one write transaction, its index triggers (three full-text indexes, the stems) included.
void BM_StoreRowInsert(benchmark::State& state) {
  ScratchDir dir;
  const auto path = copy_of(false, state.range(0), dir);
  if (!path) {
    state.SkipWithError("the store could not be built");
    return;
  }
  velto::store::StoreOptions options;
  options.database_path = *path;
  auto store = velto::search::open_store(options);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  Corpus corpus(2);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string title = corpus.title();
    const std::string body = corpus.body();
    const std::string sync_id = "obs-row" + std::to_string(n++);
    const std::string hash = velto::rules::compute_normalized_hash(body);
    state.ResumeTiming();
    auto tx = velto::store::begin_write(*store);
    if (!tx ||
        !velto::store::execute(tx->db(),
                               "INSERT INTO observations (sync_id, session_id, type, title, content, project, "
                               "scope, normalized_hash) VALUES (?1, 's1', 'bugfix', ?2, ?3, 'billing', "
                               "'project', ?4)",
                               {sync_id, title, body, hash}) ||
        !velto::store::commit_transaction(std::move(*tx))) {
      state.SkipWithError("the insert failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorIndexedInsert(benchmark::State& state) {
  ScratchDir dir;
  const auto path = copy_of(true, state.range(0), dir);
  if (!path) {
    state.SkipWithError("the floor database could not be built");
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path->c_str(), &db) != SQLITE_OK) std::abort();
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, sqlite3_close);
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs (title, body) VALUES (?1, ?2)", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  Corpus corpus(2);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string title = corpus.title();
    const std::string body = corpus.body();
    state.ResumeTiming();
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(raw, 1, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      return;
    }
    sqlite3_reset(raw);
    exec(db, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}

// What a set the store keeps beside its schema for reads costs a save: saves into two copies of one
// store, one of them without the set, in turn (each first in every other round, so that neither
// always meets the disk's or the cache's state the other left). Each figure is the median of its
// saves; the ratio the median of the rounds' own, with its tenth and ninetieth percentiles. The
// second argument names the set: 0 the index of the titles' pieces, 1 the dashboard's figures.
std::string drop_kept_set_sql(std::int64_t which) {
  if (which == 0)
    return "DROP TRIGGER IF EXISTS kept_title_grams_insert; DROP TRIGGER IF EXISTS kept_title_grams_delete; "
           "DROP TRIGGER IF EXISTS kept_title_grams_update; DROP TABLE IF EXISTS kept_title_grams;";
  namespace dashboard = velto::store::dashboard_counts;
  std::string sql;
  for (const auto name : dashboard::kTriggers) sql += "DROP TRIGGER IF EXISTS " + std::string(name) + ";";
  for (const auto name : {dashboard::kSessionsTable, dashboard::kTotalsTable, dashboard::kSupersededTable})
    sql += "DROP TABLE IF EXISTS " + std::string(name) + ";";
  return sql;
}

void BM_SaveBesideKeptSets(benchmark::State& state) {
  ScratchDir with_dir, without_dir;
  const auto with_path = copy_of(false, state.range(0), with_dir);
  const auto without_path = copy_of(false, state.range(0), without_dir);
  if (!with_path || !without_path) {
    state.SkipWithError("the store could not be built");
    return;
  }
  std::vector<velto::store::Store> stores;
  for (const auto& path : {*with_path, *without_path}) {
    velto::store::StoreOptions options;
    options.database_path = path;
    auto store = velto::search::open_store(options);
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    stores.push_back(std::move(*store));
  }
  {
    auto use = stores[1].use();
    if (!velto::store::execute(use.db(), "SELECT 1") || !use.db().exec(drop_kept_set_sql(state.range(1)))) {
      state.SkipWithError("the kept sets could not be dropped");
      return;
    }
  }
  Corpus corpus(2);
  std::vector<double> ms[2], ratios;
  bool with_first = true;
  for (auto _ : state) {
    velto::memory::ObservationDraft draft;
    draft.session_id = "s1";
    draft.type = "bugfix";
    draft.title = corpus.title();
    draft.content = corpus.body();
    draft.scope = "project";
    draft.project = velto::rules::ProjectName::normalize("billing");
    double took[2] = {};
    for (int k = 0; k < 2; ++k) {
      const int which = with_first ? k : 1 - k;
      const auto started = std::chrono::steady_clock::now();
      auto saved = velto::memory::save_observation(stores[which], draft, std::nullopt);
      took[which] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      if (!saved) {
        state.SkipWithError(saved.error().message().c_str());
        return;
      }
    }
    with_first = !with_first;
    ms[0].push_back(took[0]);
    ms[1].push_back(took[1]);
    ratios.push_back(took[0] / took[1]);
  }
  state.counters["with_ms"] = velto::bench::median(ms[0]);
  state.counters["without_ms"] = velto::bench::median(ms[1]);
  std::sort(ratios.begin(), ratios.end());
  state.counters["with_per_without"] = velto::bench::median(ratios);
  state.counters["p10"] = ratios[ratios.size() / 10];
  state.counters["p90"] = ratios[ratios.size() * 9 / 10];
}

// A fixed number of saves per run keeps every run at its store size (within 500 memories).
BENCHMARK(BM_FloorIndexedInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreRowInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveObservation)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveDecision)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveBesideKeptSets)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Iterations(501)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The memory search on seeded stores of 1,000, 10,000 and 100,000 memories of varied text: a
// search the exact stage answers, a misspelt one the spelling correction repairs, one that falls
// through to the title stage, an 8,192-byte query of unknown words, the recall of a session's opening
// context, and beside them the floor, a bare FTS5 MATCH with bm25 ordering and the exact stage's
// per-index LIMIT on the same rows, and what ranking every match by bm25 costs the exact stage: the
// sum of the bare bm25-ranked MATCH of every full-text query a search of the exact query runs
// (Porter, unstemmed, Snowball), each with its own MATCH text and LIMIT, no join and no filter.
// The stores' full-text indexes are merged as velto's upkeep leaves them (bench_support.hpp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "big_store.hpp"
#include "process_support.hpp"
#include "recall/recall.hpp"
#include "search/rank_weights.hpp"
#include "search/search.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using velto::search::SearchOptions;
using velto::store::SqlValue;
using velto::store::Store;

constexpr std::size_t kVocabulary = 30000;
// The exact stage of a default search (limit 10, asked for 11) reads up to 33 rows per index.
constexpr int kFloorLimit = 33;

// Pseudo-words of two to four syllables, distinct, in a fixed order: rank 0 is the commonest.
std::vector<std::string> make_vocabulary(std::mt19937_64& rng) {
  static const char* kOnsets[] = {"b", "c",  "d",  "f",  "g",  "l",  "m",  "n",  "p",  "r",  "s",  "t",
                                  "v", "br", "cr", "dr", "gl", "pl", "st", "tr", "sh", "ch", "th", "k"};
  static const char* kNuclei[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io"};
  static const char* kCodas[] = {"", "", "", "n", "r", "s", "l", "m", "t"};
  std::vector<std::string> words;
  std::map<std::string, bool> seen;
  std::uniform_int_distribution<int> syllables(2, 4);
  while (words.size() < kVocabulary) {
    std::string w;
    for (int n = syllables(rng); n > 0; --n) {
      w += kOnsets[rng() % std::size(kOnsets)];
      w += kNuclei[rng() % std::size(kNuclei)];
      w += kCodas[rng() % std::size(kCodas)];
    }
    if (!seen.emplace(w, true).second) continue;
    words.push_back(std::move(w));
  }
  return words;
}

class Zipf {
 public:
  explicit Zipf(std::size_t n) : cdf_(n) {
    double sum = 0;
    for (std::size_t r = 0; r < n; ++r) cdf_[r] = (sum += 1.0 / std::pow(static_cast<double>(r + 1), 1.05));
    for (auto& c : cdf_) c /= sum;
  }
  std::size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin(), cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

struct Seeded {
  ~Seeded() {
    store.reset();
    std::error_code ec;
    if (!std::getenv("KEEP_BENCH_STORE")) fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<Store> store;
  std::vector<std::string> vocabulary;
  std::string exact_query;
  std::string misspelt_query;
  std::string title_query;
  std::string hostile_query;
};

std::string sentence(std::mt19937_64& rng, const Zipf& zipf, const std::vector<std::string>& words, int n,
                     const char* const* stop_words, std::size_t stop_count) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    // Every fifth word a stop word of the memory's language, so the language vote decides.
    if (stop_count > 0 && i % 5 == 2) {
      out += stop_words[rng() % stop_count];
    } else {
      out += words[zipf(rng)];
    }
  }
  return out;
}

Seeded* seeded(std::size_t memories) {
  static std::map<std::size_t, std::unique_ptr<Seeded>> stores;
  auto& slot = stores[memories];
  if (slot) return slot.get();
  auto s = std::make_unique<Seeded>();
  // The process id keeps runs side by side from seeding over each other's store.
  s->dir =
      fs::temp_directory_path() / ("velto-bench-search-" + std::to_string(memories) + "-" + std::to_string(::getpid()));
  fs::remove_all(s->dir);  // a fresh seed every run
  fs::create_directories(s->dir);
  std::mt19937_64 rng(20260101 + memories);
  s->vocabulary = make_vocabulary(rng);
  const Zipf zipf(kVocabulary);

  static const char* kEnglish[] = {"the", "and", "of", "to", "is", "in", "that", "with", "for", "when"};
  static const char* kSpanish[] = {"el", "la", "de", "que", "y", "los", "las", "del", "se", "por"};
  static const char* kGerman[] = {"der", "die", "und", "nicht", "das", "mit", "ist", "auf", "den", "wenn"};
  {
    velto::store::StoreOptions o;
    o.database_path = s->dir / "velto.db";
    auto store = velto::search::open_store(o);
    if (!store) std::abort();
    auto tx = velto::store::begin_write(*store);
    if (!tx) std::abort();
    auto& db = tx->db();
    // Twenty sessions with summaries, the memories spread over them, and the prompts of each.
    for (int n = 1; n <= 20; ++n) {
      const std::string id = "s-" + std::to_string(n);
      const std::string summary = "Worked on " + s->vocabulary[n * 7] + " and " + s->vocabulary[n * 11];
      if (!velto::store::execute(db,
                                 "INSERT INTO sessions (id, project, directory, started_at, summary) VALUES (?1, "
                                 "'velto', '/work', datetime('2026-01-01', ?2), ?3)",
                                 {id, "+" + std::to_string(n) + " hours", summary}))
        std::abort();
      for (int p = 0; p < 5; ++p) {
        if (!velto::store::execute(
                db,
                "INSERT INTO prompts (sync_id, session_id, content, project, created_at) VALUES "
                "(?1, ?2, ?3, 'velto', datetime('2026-01-01', ?4))",
                {"prompt-" + std::to_string(n * 10 + p), id, "please look at " + s->vocabulary[n * 13 + p] + " again",
                 "+" + std::to_string(n * 60 + p) + " minutes"}))
          std::abort();
      }
    }
    auto stmt = velto::store::Stmt::prepare(
        db,
        "INSERT INTO observations (sync_id, session_id, type, title, content, project, pinned, created_at, "
        "updated_at) VALUES (?1, ?6, ?2, ?3, ?4, 'velto', ?7, datetime('2026-01-01', ?5), datetime('2026-01-01', ?5))");
    if (!stmt) std::abort();
    static const char* kTypes[] = {"decision", "bugfix", "discovery", "pattern", "config"};
    std::uniform_int_distribution<int> body_words(20, 120), title_words(4, 6);
    for (std::size_t i = 0; i < memories; ++i) {
      const auto pick = rng() % 100;
      const char* const* stops = pick < 10 ? kSpanish : (pick < 15 ? kGerman : kEnglish);
      const std::string title = sentence(rng, zipf, s->vocabulary, title_words(rng), stops, 0);
      const std::string body = sentence(rng, zipf, s->vocabulary, body_words(rng), stops, 10);
      stmt->reset();
      const std::string sync_id = "obs-" + std::to_string(i);
      const std::string offset = "+" + std::to_string(i) + " seconds";
      if (!stmt->bind(1, sync_id) || !stmt->bind(2, std::string(kTypes[i % 5])) || !stmt->bind(3, title) ||
          !stmt->bind(4, body) || !stmt->bind(5, offset) ||
          !stmt->bind(6, "s-" + std::to_string(1 + i * 20 / memories)) ||
          !stmt->bind(7, static_cast<std::int64_t>(i % 997 == 0)) || !stmt->run())
        std::abort();
    }
    if (!velto::store::commit_transaction(std::move(*tx))) std::abort();
    if (!velto::bench::merge_like_upkeep(*store)) std::abort();
  }
  // Reopened as a command would find it.
  velto::store::StoreOptions o;
  o.database_path = s->dir / "velto.db";
  auto store = velto::search::open_store(o);
  if (!store) std::abort();
  s->store = std::make_unique<Store>(std::move(*store));

  // Two mid-frequency words that occur together in some memory.
  const std::string a = s->vocabulary[60], b = s->vocabulary[90];
  s->exact_query = a + " " + b;
  // The same words with a letter of the first doubled: not a word of the store, one edit away.
  std::string typo = a;
  typo.insert(typo.begin() + 2, typo[2]);
  s->misspelt_query = typo + " " + b;
  // The tail of a longer mid-frequency word: no word, no prefix, but inside some titles.
  for (std::size_t r = 600; r < 3000; ++r) {
    if (s->vocabulary[r].size() >= 9) {
      s->title_query = s->vocabulary[r].substr(3);
      break;
    }
  }
  // Words made of letters the vocabulary never uses, up to 8,192 bytes.
  std::string hostile;
  std::uniform_int_distribution<int> len(4, 12);
  while (true) {
    std::string w;
    for (int n = len(rng); n > 0; --n) w += "qxzjwy"[rng() % 6];
    if (hostile.size() + w.size() + 1 > 8192) break;
    if (!hostile.empty()) hostile += ' ';
    hostile += w;
  }
  hostile.resize(8192, 'q');
  s->hostile_query = std::move(hostile);
  slot = std::move(s);
  return slot.get();
}

void run_search(benchmark::State& state, const std::string Seeded::*query, const char* expect) {
  Seeded* s = seeded(static_cast<std::size_t>(state.range(0)));
  const std::string& q = s->*query;
  std::size_t hits = 0;
  bool corrected = false, partial = false;
  for (auto _ : state) {
    auto out = velto::search::search_memories(*s->store, q, SearchOptions{});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    hits = out->hits.size();
    corrected = !out->corrections.empty();
    partial = !out->hits.empty() && out->hits[0].partial;
    benchmark::DoNotOptimize(out);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["corrected"] = corrected;
  state.counters["partial"] = partial;
  state.SetLabel(expect);
}

void BM_ExactStage(benchmark::State& state) { run_search(state, &Seeded::exact_query, "exact stage"); }
void BM_Misspelt(benchmark::State& state) { run_search(state, &Seeded::misspelt_query, "spelling correction"); }
void BM_TitleStage(benchmark::State& state) { run_search(state, &Seeded::title_query, "title stage"); }
void BM_Hostile8192(benchmark::State& state) { run_search(state, &Seeded::hostile_query, "8192 bytes unknown"); }

// The bare MATCH of the exact query's two words: its rows, or nothing when it failed.
std::optional<std::size_t> floor_match(Seeded& s) {
  auto use = s.store->use();
  const std::string match = "\"" + s.vocabulary[60] + "\" \"" + s.vocabulary[90] + "\"";
  auto stmt = velto::store::prepare_bound(use.db(),
                                          "SELECT rowid, bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL
                                          ") AS rank FROM observations_fts "
                                          "WHERE observations_fts MATCH ?1 ORDER BY rank LIMIT ?2",
                                          {SqlValue(std::string_view(match)), SqlValue(kFloorLimit)});
  if (!stmt) return std::nullopt;
  auto ids = velto::store::integer_rows(std::move(*stmt));
  if (!ids) return std::nullopt;
  benchmark::DoNotOptimize(ids);
  return ids->size();
}

void BM_FloorMatch(benchmark::State& state) {
  Seeded* s = seeded(static_cast<std::size_t>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto found = floor_match(*s);
    if (!found) {
      state.SkipWithError("the bare MATCH failed");
      return;
    }
    rows = *found;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The figure to hold: the exact stage's time over the bare MATCH's, at most 2 at 50,000. The two
// run in turn, a pair an iteration, so that the machine's speed, which moves by half within minutes,
// reaches both alike; each is the median of its runs.
void BM_ExactStagePerFloor(benchmark::State& state) {
  Seeded* s = seeded(static_cast<std::size_t>(state.range(0)));
  std::vector<double> floor_ms, stage_ms, ratios;
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  const auto time_floor = [&]() -> std::optional<double> {
    const auto t = std::chrono::steady_clock::now();
    if (!floor_match(*s)) return std::nullopt;
    return ms_since(t);
  };
  const auto time_stage = [&]() -> std::optional<double> {
    const auto t = std::chrono::steady_clock::now();
    auto out = velto::search::search_memories(*s->store, s->exact_query, SearchOptions{});
    if (!out) return std::nullopt;
    benchmark::DoNotOptimize(out);
    return ms_since(t);
  };
  bool floor_first = true;
  for (auto _ : state) {
    // Each first in every other pair, so that neither always finds the pages the other read.
    std::optional<double> floor, stage;
    if (floor_first) {
      floor = time_floor();
      stage = time_stage();
    } else {
      stage = time_stage();
      floor = time_floor();
    }
    floor_first = !floor_first;
    if (!floor || !stage) {
      state.SkipWithError(!floor ? "the bare MATCH failed" : "the search failed");
      return;
    }
    floor_ms.push_back(*floor);
    stage_ms.push_back(*stage);
    ratios.push_back(*floor > 0 ? *stage / *floor : 0);
  }
  state.counters["floor_ms"] = velto::bench::median(floor_ms);
  state.counters["exact_ms"] = velto::bench::median(stage_ms);
  // The median of the pairs' own ratios, with their tenth and ninetieth percentiles.
  std::sort(ratios.begin(), ratios.end());
  state.counters["exact_per_floor"] = velto::bench::median(ratios);
  state.counters["p10"] = ratios[ratios.size() / 10];
  state.counters["p90"] = ratios[ratios.size() * 9 / 10];
}

// Each ranked MATCH the search runs, as SQLite expanded it, as a bare query: ranked by bm25
// itself, which ranks every match in full, and its first rows sorted and cut in SQL.
int collect_ranked(unsigned, void* out, void* stmt, void*) {
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!sql) return 0;
  const std::string text(sql);
  sqlite3_free(sql);
  constexpr std::string_view kHead = "SELECT velto_rank_terms(";
  if (!text.starts_with(kHead)) return 0;
  const std::size_t from = text.find(") FROM ");
  if (from == std::string::npos) return 0;
  // velto_rank_terms(index, weights..., gathered) -> bm25(index, weights...)
  const std::string_view args = std::string_view(text).substr(kHead.size(), from - kHead.size());
  const std::size_t gathered = args.rfind(", ");
  if (gathered == std::string::npos) return 0;
  std::string ranked = "SELECT rowid, bm25(";
  ranked.append(args.substr(0, gathered)).append(") AS rank").append(std::string_view(text).substr(from + 1));
  ranked.append(" ORDER BY rank LIMIT ").append(std::to_string(kFloorLimit));
  auto& queries = *static_cast<std::vector<std::string>*>(out);
  if (std::find(queries.begin(), queries.end(), ranked) == queries.end()) queries.push_back(std::move(ranked));
  return 0;
}

void BM_FloorStageQueries(benchmark::State& state) {
  Seeded* s = seeded(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> queries;
  {
    auto use = s->store->use();
    sqlite3_trace_v2(use.db().get(), SQLITE_TRACE_STMT, collect_ranked, &queries);
  }
  auto searched = velto::search::search_memories(*s->store, s->exact_query, SearchOptions{});
  {
    auto use = s->store->use();
    sqlite3_trace_v2(use.db().get(), 0, nullptr, nullptr);
  }
  if (!searched || queries.empty()) {
    state.SkipWithError("no ranked query seen");
    return;
  }
  auto use = s->store->use();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const std::string& sql : queries) {
      auto stmt = velto::store::prepare_bound(use.db(), sql, std::span<const SqlValue>{});
      if (!stmt) {
        state.SkipWithError("prepare failed");
        return;
      }
      auto ids = velto::store::integer_rows(std::move(*stmt));
      rows += ids ? ids->size() : 0;
      benchmark::DoNotOptimize(ids);
    }
  }
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_Recall(benchmark::State& state) {
  Seeded* s = seeded(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0, shown = 0;
  for (auto _ : state) {
    auto out = velto::recall::recall_context(*s->store, velto::rules::ProjectName::normalize(std::string_view("velto")),
                                             std::nullopt, 30, 4000);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->text.size();
    shown = out->shown.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["shown"] = static_cast<double>(shown);
}

// ---- A misspelt search on the big stores that `velto import` filled (big_store.hpp) ----
//
// One word of the developer notes, misspelt by one and by two letters, searched on the store this
// build's velto imported, and with VELTO_BENCH_BASE=<velto> on the one that velto imported too
// (each read by this build), beside the floor: the bare MATCH of the corrected word; and the search
// of the word spelt right, the floor as a search sees it. The four in turn each iteration, the
// order moved on every round; each figure is the median of its runs, each ratio the median of the
// rounds' own.
constexpr const char* kBigCorrect = "checkpoint";
constexpr const char* kBigOneEdit = "checkpont";
constexpr const char* kBigTwoEdits = "chekpont";

struct BigSearchStore {
  velto::bench::ScratchDir dir;
  std::unique_ptr<Store> store;
};

BigSearchStore* big_search_store(const fs::path& velto, int n) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<BigSearchStore>> stores;
  auto& slot = stores[{velto.string(), n}];
  if (slot) return slot.get();
  const auto imported = velto::bench::big_store(n, velto);
  if (!imported) return nullptr;
  auto s = std::make_unique<BigSearchStore>();
  if (!velto::bench::copy_big_store(*imported, s->dir.path())) return nullptr;
  velto::store::StoreOptions o;
  o.database_path = s->dir.path() / "velto.db";
  auto store = velto::search::open_store(o);
  if (!store) return nullptr;
  s->store = std::make_unique<Store>(std::move(*store));
  slot = std::move(s);
  return slot.get();
}

std::optional<double> timed_ms(const std::function<bool()>& run) {
  const auto t = std::chrono::steady_clock::now();
  if (!run()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

bool bare_match(Store& store, const std::string& word) {
  auto use = store.use();
  const std::string match = "\"" + word + "\"";
  auto stmt = velto::store::prepare_bound(use.db(),
                                          "SELECT rowid, bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL
                                          ") AS rank FROM observations_fts "
                                          "WHERE observations_fts MATCH ?1 ORDER BY rank LIMIT ?2",
                                          {SqlValue(std::string_view(match)), SqlValue(kFloorLimit)});
  if (!stmt) return false;
  auto ids = velto::store::integer_rows(std::move(*stmt));
  benchmark::DoNotOptimize(ids);
  return ids && !ids->empty();
}

bool corrected_search(Store& store, const char* query) {
  // No project: the whole store, as the bare MATCH reads it.
  auto out = velto::search::search_memories(store, query, SearchOptions{});
  benchmark::DoNotOptimize(out);
  return out && !out->hits.empty() && !out->corrections.empty();
}

bool right_search(Store& store, const char* query) {
  auto out = velto::search::search_memories(store, query, SearchOptions{});
  benchmark::DoNotOptimize(out);
  return out && !out->hits.empty() && out->corrections.empty();
}

void BM_MisspeltOnImportedStore(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, BigSearchStore*>> sides{
      {"new", big_search_store(velto::bench::velto_binary(), n)}};
  if (const char* base = std::getenv("VELTO_BENCH_BASE"); base && *base)
    sides.emplace_back("base", big_search_store(base, n));
  for (const auto& side : sides)
    if (!side.second) {
      state.SkipWithError("the big store could not be made or opened");
      return;
    }
  std::map<std::string, std::vector<double>> ms, ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    for (const auto& [name, s] : sides) {
      std::vector<std::pair<std::string, std::function<bool()>>> runs{
          {"floor", [&] { return bare_match(*s->store, kBigCorrect); }},
          {"right", [&] { return right_search(*s->store, kBigCorrect); }},
          {"one_edit", [&] { return corrected_search(*s->store, kBigOneEdit); }},
          {"two_edits", [&] { return corrected_search(*s->store, kBigTwoEdits); }}};
      std::rotate(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(round % runs.size()), runs.end());
      std::map<std::string, double> took;
      for (const auto& [what, run] : runs) {
        const auto t = timed_ms(run);
        if (!t) {
          state.SkipWithError((what + " failed or corrected nothing").c_str());
          return;
        }
        took[what] = *t;
      }
      for (const char* what : {"floor", "right", "one_edit", "two_edits"})
        ms[name + "_" + what + "_ms"].push_back(took[what]);
      for (const char* what : {"right", "one_edit", "two_edits"})
        ratios[name + "_" + what + "_per_floor"].push_back(took[what] / took["floor"]);
      for (const char* what : {"one_edit", "two_edits"})
        ratios[name + "_" + what + "_per_right"].push_back(took[what] / took["right"]);
    }
    ++round;
  }
  for (const auto& [name, values] : ms) state.counters[name] = velto::bench::median(values);
  for (const auto& [name, values] : ratios) state.counters[name] = velto::bench::median(values);
}
BENCHMARK(BM_MisspeltOnImportedStore)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(201)
    ->Unit(benchmark::kMillisecond);

// The same words as a user searches them: the whole `velto search --all-projects <word>` process
// (its wall time, from the spawn to the reaping), on a private copy of each build's imported store
// opened once before any timing, the word spelt right beside the two misspellings, in turn each
// round, the order moved every round.
void BM_MisspeltSearchProcess(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  struct Side {
    std::string name;
    fs::path velto;
    velto::bench::ScratchDir dir;
  };
  std::vector<std::unique_ptr<Side>> sides;
  const auto add_side = [&](std::string name, fs::path velto) {
    auto side = std::make_unique<Side>();
    side->name = std::move(name);
    side->velto = std::move(velto);
    sides.push_back(std::move(side));
  };
  add_side("new", velto::bench::velto_binary());
  if (const char* base = std::getenv("VELTO_BENCH_BASE"); base && *base) add_side("base", base);
  const auto search = [](const Side& side, const char* word) {
    const auto usage = velto::bench::run_process_usage(
        {side.velto.string(), "--data-dir", side.dir.path().string(), "search", "--all-projects", word},
        side.dir.path());
    return usage ? std::optional<double>(usage->wall * 1000) : std::nullopt;
  };
  for (auto& side : sides) {
    const auto imported = velto::bench::big_store(n, side->velto);
    if (!imported || !velto::bench::copy_big_store(*imported, side->dir.path()) || !search(*side, kBigCorrect)) {
      state.SkipWithError("the big store could not be made or searched");
      return;
    }
  }
  std::map<std::string, std::vector<double>> ms, ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    for (const auto& side : sides) {
      std::vector<std::pair<std::string, const char*>> runs{
          {"right", kBigCorrect}, {"one_edit", kBigOneEdit}, {"two_edits", kBigTwoEdits}};
      std::rotate(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(round % runs.size()), runs.end());
      std::map<std::string, double> took;
      for (const auto& [what, word] : runs) {
        const auto t = search(*side, word);
        if (!t) {
          state.SkipWithError(("velto search failed: " + what).c_str());
          return;
        }
        took[what] = *t;
      }
      for (const char* what : {"right", "one_edit", "two_edits"})
        ms[side->name + "_" + what + "_ms"].push_back(took[what]);
      for (const char* what : {"one_edit", "two_edits"})
        ratios[side->name + "_" + what + "_per_right"].push_back(took[what] / took["right"]);
    }
    ++round;
  }
  for (const auto& [name, values] : ms) state.counters[name] = velto::bench::median(values);
  for (const auto& [name, values] : ratios) state.counters[name] = velto::bench::median(values);
}
BENCHMARK(BM_MisspeltSearchProcess)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(61)->Unit(benchmark::kMillisecond);

#define SIZES Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_FloorMatch)->SIZES;
BENCHMARK(BM_FloorStageQueries)->SIZES;
BENCHMARK(BM_ExactStage)->SIZES;
BENCHMARK(BM_ExactStagePerFloor)->Arg(10000)->Arg(50000)->Arg(100000)->Iterations(801)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Misspelt)->SIZES;
BENCHMARK(BM_TitleStage)->SIZES;
BENCHMARK(BM_Hostile8192)->SIZES;
BENCHMARK(BM_Recall)->SIZES;

}  // namespace

BENCHMARK_MAIN();

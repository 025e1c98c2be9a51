// Semantic search: building a model of the real shape (256 wide, a vocabulary of 30,000 tokens
// made by the test-model generator), embedding 10,000 memories of about 600 bytes on one thread
// and on all of them, the backfill of those memories with their vector writes, and the vector
// stage of a search over 10,000 and 100,000 embedded memories.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "fixture_model.hpp"
#include "search/semantic_stage.hpp"
#include "search/store_open.hpp"
#include "semantic/model.hpp"
#include "semantic/semantic.hpp"
#include "semantic/vectors.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using velto::semantic::StaticEmbeddingModel;

// The benchmarks share one generated model and text drawn with fixed seeds, so repeated runs see
// the same words. The fixture and the model built from it are each made once, on first use; stores
// are made afresh by seeded(), which writes its rows straight through SQL in one transaction. The
// backfill starts from a store without vectors and computes them, while the vector stage starts
// from random vectors already written and swaps in a loader that returns the shared model.
constexpr std::size_t kVocabulary = 30000;

const velto::tools::FixtureModel& generated() {
  // Built on the first call and kept until exit, so the references handed out stay valid.
  static const auto kModel = velto::tools::make_fixture_model(kVocabulary);
  return kModel;
}

velto::semantic::ModelContents contents() {
  const auto& g = generated();
  return {g.config_json, g.safetensors, g.tokenizer_json_gz};
}

std::shared_ptr<const StaticEmbeddingModel> model() {
  // Only the first caller pays for the build; BM_EmbedMemories and BM_Backfill call this before
  // their timed loops for that reason.
  static const auto kBuilt = *velto::semantic::build_model(contents());
  return kBuilt;
}

// Memories of about 600 bytes: a title of five words and a body of vocabulary words.
std::vector<std::pair<std::string, std::string>> memories(std::size_t n) {
  const auto& words = generated().vocabulary;
  // The seed is fixed, so every call draws the same sequence: memories(1) returns the first entry
  // of memories(10000).
  std::mt19937_64 rng(42);
  // Entries 0 to 4 of the vocabulary are never drawn. It must hold at least six words, or the
  // range is invalid.
  std::uniform_int_distribution<std::size_t> pick(5, words.size() - 1);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The body grows until it reaches 560 bytes, so it overshoots by at most its last word and the
    // space after it.
    std::string title, body;
    for (int w = 0; w < 5; ++w) title += (w ? " " : "") + words[pick(rng)];
    while (body.size() < 560) body += words[pick(rng)] + " ";
    out.emplace_back(std::move(title), std::move(body));
  }
  return out;
}

void BM_ModelLoad(benchmark::State& state) {
  const auto c = contents();
  // Calls build_model() directly, since model() would return the cached result after the first
  // pass.
  for (auto _ : state) benchmark::DoNotOptimize(velto::semantic::build_model(c));
  state.counters["vocabulary"] = static_cast<double>(kVocabulary);
}

void BM_EmbedMemories(benchmark::State& state) {
  const auto m = model();
  const auto texts = memories(10000);
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Each call embeds the half-open range it is given and only reads the shared texts and model.
    velto::semantic::run_parallel(texts.size(), threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        benchmark::DoNotOptimize(m->embed_observation_windows(texts[i].first, texts[i].second));
    });
  }
  // kIsRate divides the total by the elapsed time: two passes over 10,000 memories in one second
  // report 20,000.
  state.counters["memories_per_s"] =
      benchmark::Counter(static_cast<double>(texts.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = static_cast<double>(threads);
}

// Members are destroyed in reverse order, so the store closes before dir removes its files. Keep
// dir first.
struct Seeded {
  velto::bench::ScratchDir dir;
  std::unique_ptr<velto::store::Store> store;
};

// Returned through a pointer because ScratchDir can be neither copied nor moved.
std::unique_ptr<Seeded> seeded(std::size_t n, bool with_vectors) {
  auto s = std::make_unique<Seeded>();
  velto::store::StoreOptions o;
  o.database_path = s->dir.path() / "velto.db";
  s->store = std::make_unique<velto::store::Store>(std::move(*velto::search::open_store(o)));
  auto use = s->store->use();
  auto& db = use.db();
  (void)db.exec("BEGIN");
  (void)velto::store::execute(db, "INSERT INTO sessions (id, project, directory) VALUES ('s', 'p', '/w')");
  auto ins = velto::store::prepare(db,
                                   "INSERT INTO observations (session_id, type, title, content, project, scope, "
                                   "normalized_hash) VALUES ('s', 'decision', ?1, ?2, 'p', 'project', 'h')");
  // At most 10,000 distinct texts are made and then reused in turn, with the row number added to
  // the title to keep titles distinct. With n = 100,000, row 12,345 takes text 2,345 and its title
  // ends in " 12345". With n = 0 the loop never runs, so the modulo by zero is not reached.
  const auto texts = memories(std::min<std::size_t>(n, 10000));
  for (std::size_t i = 0; i < n; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    ins->reset();
    (void)ins->bind(1, texts[i % texts.size()].first + " " + std::to_string(i));
    (void)ins->bind(2, texts[i % texts.size()].second);
    (void)ins->run();
  }
  if (with_vectors) {
    // The SELECT takes the title from the memory itself, so an id without a row inserts nothing.
    // The loop below counts ids from 1 to n, relying on the new table having numbered its rows
    // that way.
    auto vec = velto::store::prepare(db,
                                     "INSERT INTO observation_vectors (observation_id, ordinal, model, windowing, "
                                     "source_key, vector) SELECT id, 0, ?2, ?3, 'h|' || title, ?4 FROM observations "
                                     "WHERE id = ?1");
    std::mt19937_64 rng(7);
    std::normal_distribution<float> normal;
    const std::string model_id = velto::semantic::model_identity();
    for (std::size_t i = 1; i <= n; ++i) {
      std::vector<float> v(velto::semantic::kVectorDimensions);
      // Dividing by 16 gives each component a variance of 1/256, so a vector of 256 components has
      // a length of about 1.
      for (float& x : v) x = normal(rng) / 16.0f;
      vec->reset();
      (void)vec->bind(1, static_cast<std::int64_t>(i));
      (void)vec->bind(2, std::string_view(model_id));
      (void)vec->bind(3, velto::semantic::kWindowing);
      (void)vec->bind_blob(4, velto::semantic::encode_vector(v));
      (void)vec->run();
    }
  }
  (void)db.exec("COMMIT");
  return s;
}

void BM_Backfill(benchmark::State& state) {
  auto s = seeded(10000, false);
  const auto m = model();
  std::size_t embedded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner scope ends this use before the timed calls take the store. Without the delete,
      // later passes would find nothing pending.
      auto use = s->store->use();
      (void)use.db().exec("DELETE FROM observation_vectors");
    }
    state.ResumeTiming();
    auto items = velto::semantic::pending_vector_ids(*s->store, 10000);
    auto outcome = velto::semantic::embed_observation(*s->store, *m, *items);
    // Counts the vectors reported as written, not the ids asked for; a failed pass adds nothing.
    embedded += outcome ? outcome->written : 0;
  }
  state.counters["memories_per_s"] = benchmark::Counter(static_cast<double>(embedded), benchmark::Counter::kIsRate);
  // Only reported beside the measured rate; nothing here compares the two.
  state.counters["floor_per_s"] = 1000;
}

void BM_VectorStage(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto s = seeded(n, true);
  // The loader ignores both paths, so no model files are needed in the scratch directory. The
  // previous loader is kept and put back after the loop.
  auto previous = velto::semantic::install_model_loader(
      [](const fs::path&, const std::optional<fs::path>&)
          -> std::expected<velto::semantic::ModelHandle, velto::semantic::ModelUnavailable> { return model(); });
  // This is the title of the first seeded memory without its " 0" suffix, so the query's words do
  // occur in the store.
  const std::string query = memories(1).front().first;
  for (auto _ : state) {
    auto use = s->store->use();
    velto::search::SearchContext ctx(use.db());
    benchmark::DoNotOptimize(velto::search::semantic_stage(
        ctx, velto::search::SemanticSource{s->dir.path(), std::nullopt}, query, {}, 10, {}, false));
  }
  velto::semantic::install_model_loader(std::move(previous));
}

}  // namespace

BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond);
// hardware_concurrency() may return 0, hence the minimum of 1. Real time is used because the main
// thread's processor time would miss work done on other threads.
BENCHMARK(BM_EmbedMemories)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Backfill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VectorStage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Export and import of a store of 100,000 memories, and the Obsidian vault of 10,000: a
// whole export document gathered and written, the same document imported into an empty
// store, and a vault written fresh and then re-run over unchanged files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "transfer/export_file.hpp"
#include "transfer/import.hpp"
#include "transfer/vault.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::ScratchDir;
namespace store = velto::store;
namespace transfer = velto::transfer;
namespace search = velto::search;

store::Store open_at(const fs::path& file) {
  store::StoreOptions o;
  o.database_path = file;
  auto s = search::open_store(std::move(o));
  if (!s) std::abort();
  return std::move(*s);
}

// Memories of about 60 words each in 100 sessions, inserted in one transaction.
void fill(store::Store& s, int memories) {
  auto tx = store::begin_write(s);
  if (!tx) std::abort();
  store::Db& db = tx->db();
  for (int k = 0; k < 100; ++k) {
    const std::string id = "s-" + std::to_string(k);
    if (!store::execute(db, "INSERT INTO sessions (id, project, directory) VALUES (?1, ?2, '/work')",
                        {id, "project-" + std::to_string(k % 10)}))
      std::abort();
  }
  std::string body;
  for (int w = 0; w < 60; ++w) body += "word" + std::to_string(w * 7 % 53) + " ";
  for (int i = 0; i < memories; ++i) {
    const std::string n = std::to_string(i);
    if (!store::execute(db,
                        "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, "
                        "topic_key, normalized_hash) VALUES (?1, ?2, 'decision', ?3, ?4, ?5, 'project', ?6, 'h')",
                        {"obs-" + n, "s-" + std::to_string(i % 100), "Memory number " + n, body + n,
                         "project-" + std::to_string(i % 10), "topic/" + std::to_string(i % 500) + "/x"}))
      std::abort();
  }
  if (!store::commit_transaction(std::move(*tx))) std::abort();
}

struct Fixture {
  ScratchDir dir;
  std::unique_ptr<store::Store> big;
  std::string document;
  Fixture() {
    big = std::make_unique<store::Store>(open_at(dir.path() / "big.db"));
    fill(*big, 100000);
    auto data = transfer::export_all_data(*big, std::nullopt);
    if (!data) std::abort();
    document = transfer::write_export_data(*data);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Export100k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto data = transfer::export_all_data(*f.big, std::nullopt);
    if (!data) std::abort();
    benchmark::DoNotOptimize(transfer::write_export_data(*data).size());
  }
  state.counters["bytes"] = static_cast<double>(f.document.size());
}
BENCHMARK(BM_Export100k)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Import100k(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = f.dir.path() / ("import-" + std::to_string(round++) + ".db");
    auto target = open_at(file);
    state.ResumeTiming();
    auto report = transfer::import_export_file(target, f.document);
    if (!report || report->observations_imported != 100000) std::abort();
  }
}
BENCHMARK(BM_Import100k)->Unit(benchmark::kMillisecond)->Iterations(2);

struct VaultFixture {
  ScratchDir dir;
  std::unique_ptr<store::Store> s;
  VaultFixture() {
    s = std::make_unique<store::Store>(open_at(dir.path() / "vault.db"));
    fill(*s, 10000);
  }
};

VaultFixture& vault_fixture() {
  static VaultFixture f;
  return f;
}

void BM_VaultFresh10k(benchmark::State& state) {
  auto& f = vault_fixture();
  int round = 0;
  for (auto _ : state) {
    const fs::path vault = f.dir.path() / ("fresh-" + std::to_string(round++));
    auto report =
        transfer::export_obsidian_vault(*f.s, {vault, std::nullopt, std::nullopt, transfer::GraphConfig::Preserve});
    if (!report || report->notes_written != 10000) std::abort();
  }
}
BENCHMARK(BM_VaultFresh10k)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_VaultUnchanged10k(benchmark::State& state) {
  auto& f = vault_fixture();
  const fs::path vault = f.dir.path() / "again";
  if (!transfer::export_obsidian_vault(*f.s, {vault, std::nullopt, std::nullopt, transfer::GraphConfig::Preserve}))
    std::abort();
  for (auto _ : state) {
    auto report =
        transfer::export_obsidian_vault(*f.s, {vault, std::nullopt, std::nullopt, transfer::GraphConfig::Preserve});
    if (!report || report->notes_unchanged != 10000) std::abort();
  }
}
BENCHMARK(BM_VaultUnchanged10k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

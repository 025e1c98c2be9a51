// The terminal interface: one frame of the dashboard with a full page of 400 rows at 120x40
// (draw and diff against the previous frame), and start to first frame on 10,000 memories.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "search/store_open.hpp"
#include "store/store.hpp"
#include "tui/draw.hpp"
#include "tui/run.hpp"

namespace {

using namespace velto;

store::Store open_at(const std::filesystem::path& database) {
  store::StoreOptions o;
  o.database_path = database;
  auto s = search::open_store(std::move(o));
  if (!s) std::abort();
  return std::move(*s);
}

void BM_DashboardFrame400Rows(benchmark::State& state) {
  bench::ScratchDir dir;
  const auto db = dir.path() / "velto.db";
  if (!bench::seed_bench_store(db, 400)) std::abort();
  store::Store store = open_at(db);
  auto app = tui::prepare_tui(store);
  if (!app || app->observations.size() != 400) std::abort();
  app->screen = tui::TuiScreen::Dashboard;
  tui::CellBuffer last(120, 40);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The cursor moves each frame, so the diff always has changed cells to write.
    app->observation_selected = n++ % 400;
    tui::Frame frame{tui::CellBuffer(120, 40), std::nullopt};
    tui::draw_tui(frame, *app);
    std::string bytes = tui::frame_bytes(last, frame);
    benchmark::DoNotOptimize(bytes);
    last = std::move(frame.buffer);
  }
}
BENCHMARK(BM_DashboardFrame400Rows)->Unit(benchmark::kMicrosecond);

void BM_StartToFirstFrame10k(benchmark::State& state) {
  bench::ScratchDir dir;
  const auto db = dir.path() / "velto.db";
  if (!bench::seed_bench_store(db, 10000)) std::abort();
  for (auto _ : state) {
    store::Store store = open_at(db);
    auto app = tui::prepare_tui(store);
    if (!app) std::abort();
    app->screen = tui::TuiScreen::Dashboard;
    tui::Frame frame{tui::CellBuffer(120, 40), std::nullopt};
    tui::draw_tui(frame, *app);
    std::string bytes = tui::frame_bytes(tui::CellBuffer(), frame);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StartToFirstFrame10k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

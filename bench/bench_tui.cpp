// The terminal interface: one frame of the dashboard with a full page of 400 rows at 120x40
// (draw and diff against the previous frame), start to first frame on 10,000 memories in
// process, and `velto tui` from its start to its first full frame on a pseudo-terminal, on the
// big stores of 1,000, 10,000 and 50,000 memories that `velto import` filled (big_store.hpp).
//
// BM_TuiFirstFrame times this build's velto, and with VELTO_BENCH_BASE=<velto> that one too, each
// on the store it imported itself, in turn within every iteration, beside their floor: the same
// binary's first frame on the 1,000 store. BM_TuiLoading times what the first frame reads, part
// by part, in process, beside the floor of one page of memories read through the index of their
// order.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "big_store.hpp"
#include "doctor/counts.hpp"
#include "memory/listings.hpp"
#include "memory/prompts.hpp"
#include "memory/session_admin.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "tui/app.hpp"
#include "tui/draw.hpp"
#include "tui/run.hpp"

extern char** environ;

namespace {

using namespace velto;
namespace fs = std::filesystem;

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

// ---- The real binary on a pseudo-terminal ----

constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
// A frame that places no text cursor ends by hiding it; the Home screen, the first, places none.
constexpr std::string_view kFrameEnd = "\x1b[?25l";

// Milliseconds from spawning `velto --data-dir <data> tui` on a 120x40 pseudo-terminal to the end
// of its first frame; the program is then quit with q. Nothing when it failed.
std::optional<double> first_frame_ms(const fs::path& velto, const fs::path& data) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::nullopt;
  const int slave =
      ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    ::close(master);
    return std::nullopt;
  }
  const winsize size{40, 120, 0, 0};
  ::ioctl(master, TIOCSWINSZ, &size);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  const std::string binary = velto.string(), dir = data.string();
  std::vector<char*> args{const_cast<char*>(binary.c_str()), const_cast<char*>("--data-dir"),
                          const_cast<char*>(dir.c_str()), const_cast<char*>("tui"), nullptr};
  pid_t pid = 0;
  const auto started = std::chrono::steady_clock::now();
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (rc != 0) {
    ::close(master);
    return std::nullopt;
  }
  std::string out;
  std::optional<double> ms;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    const std::size_t on = out.find(kAltScreenOn);
    if (on != std::string::npos && out.find(kFrameEnd, on) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      break;
    }
  }
  (void)!::write(master, "q", 1);
  // Whatever the program still writes is read away, so it never blocks on a full terminal.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char buffer[65536];
    if (::read(master, buffer, sizeof buffer) <= 0) break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ::close(master);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ms;
}

// A private copy of the big store of `n` that `velto` imported, opened once by it before any
// timing, so that no timed start meets a first open's work.
struct TuiStore {
  fs::path velto;
  bench::ScratchDir dir;
};

TuiStore* tui_store(const fs::path& velto, int n) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<TuiStore>> stores;
  auto& slot = stores[{velto.string(), n}];
  if (slot) return slot.get();
  const auto imported = bench::big_store(n, velto);
  if (!imported) return nullptr;
  auto s = std::make_unique<TuiStore>();
  s->velto = velto;
  if (!bench::copy_big_store(*imported, s->dir.path()) || !first_frame_ms(velto, s->dir.path())) return nullptr;
  slot = std::move(s);
  return slot.get();
}

struct Series {
  std::string name;
  TuiStore* at_n = nullptr;
  TuiStore* at_1k = nullptr;
  std::vector<double> ms, floor_ms, ratios;
};

void BM_TuiFirstFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Series> series;
  series.push_back({"new", nullptr, nullptr, {}, {}, {}});
  std::vector<fs::path> binaries{bench::velto_binary()};
  if (const char* base = std::getenv("VELTO_BENCH_BASE"); base && *base) {
    series.push_back({"base", nullptr, nullptr, {}, {}, {}});
    binaries.emplace_back(base);
  }
  for (std::size_t i = 0; i < series.size(); ++i) {
    series[i].at_n = tui_store(binaries[i], n);
    series[i].at_1k = tui_store(binaries[i], 1000);
    if (!series[i].at_n || !series[i].at_1k) {
      state.SkipWithError("the big store could not be made or opened");
      return;
    }
  }
  std::size_t round = 0;
  for (auto _ : state) {
    // Each start in turn, the order moved on every round, so that none always runs first.
    std::vector<std::pair<Series*, bool>> runs;
    for (auto& s : series) {
      runs.emplace_back(&s, true);
      runs.emplace_back(&s, false);
    }
    std::rotate(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(round++ % runs.size()), runs.end());
    std::map<std::pair<Series*, bool>, double> took;
    for (const auto& run : runs) {
      const TuiStore* store = run.second ? run.first->at_n : run.first->at_1k;
      const auto ms = first_frame_ms(store->velto, store->dir.path());
      if (!ms) {
        state.SkipWithError("velto tui did not draw its first frame");
        return;
      }
      took[run] = *ms;
    }
    for (auto& s : series) {
      const double at_n = took[{&s, true}], at_1k = took[{&s, false}];
      s.ms.push_back(at_n);
      s.floor_ms.push_back(at_1k);
      s.ratios.push_back(at_n / at_1k);
    }
  }
  for (auto& s : series) {
    state.counters[s.name + "_ms"] = bench::median(s.ms);
    state.counters[s.name + "_1k_ms"] = bench::median(s.floor_ms);
    state.counters[s.name + "_per_1k"] = bench::median(s.ratios);
  }
  if (series.size() == 2) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < series[0].ms.size(); ++i) ratios.push_back(series[1].ms[i] / series[0].ms[i]);
    state.counters["base_per_new"] = bench::median(ratios);
  }
}
BENCHMARK(BM_TuiFirstFrame)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(31)->Unit(benchmark::kMillisecond);

// ---- What the first frame reads, in process ----

double ms_of(const std::function<bool()>& run) {
  const auto t = std::chrono::steady_clock::now();
  if (!run()) std::abort();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The floor: one page of live memories, newest first, read through the index of that order.
bool page_floor(store::Store& store) {
  auto use = store.use();
  auto stmt = store::prepare_bound(use.db(),
                                   "SELECT " + std::string(store::OBSERVATION_COLUMNS) +
                                       " FROM observations INDEXED BY idx_obs_created_order WHERE +deleted_at IS NULL "
                                       "ORDER BY datetime(created_at) DESC, id DESC LIMIT 400",
                                   {});
  if (!stmt) return false;
  auto rows = store::read_rows(std::move(*stmt), store::observation_from_row);
  benchmark::DoNotOptimize(rows);
  return rows && rows->size() == 400;
}

void BM_TuiLoading(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TuiStore* s = tui_store(bench::velto_binary(), n);
  if (!s) {
    state.SkipWithError("the big store could not be made");
    return;
  }
  const std::vector<std::string> none;
  std::map<std::string, std::vector<double>> parts;
  for (auto _ : state) {
    // Each round on a connection of its own, whose cache starts empty as a new process's does,
    // in the order the first refresh reads.
    {
      store::Store store = open_at(s->dir.path() / "velto.db");
      parts["floor_page"].push_back(ms_of([&] { return page_floor(store); }));
    }
    store::Store store = open_at(s->dir.path() / "velto.db");
    parts["counts"].push_back(ms_of([&] { return doctor::store_counts(store).has_value(); }));
    parts["memories"].push_back(
        ms_of([&] { return memory::browse_observations(store, "", none, 0, tui::kPageSize).has_value(); }));
    parts["sessions"].push_back(
        ms_of([&] { return memory::browse_sessions(store, "", none, 0, tui::kPageSize).has_value(); }));
    parts["prompts"].push_back(
        ms_of([&] { return memory::browse_prompts(store, "", none, 0, tui::kPageSize).has_value(); }));
    parts["cloud"].push_back(ms_of([&] {
      benchmark::DoNotOptimize(tui::load_cloud_panel(store, s->dir.path() / "velto.db"));
      return true;
    }));
    parts["stems"].push_back(ms_of([&] { return doctor::stem_language_counts(store).has_value(); }));
    store::Store again = open_at(s->dir.path() / "velto.db");
    parts["prepare_tui"].push_back(ms_of([&] { return tui::prepare_tui(again).has_value(); }));
  }
  for (const auto& [name, ms] : parts) state.counters[name + "_ms"] = bench::median(ms);
}
BENCHMARK(BM_TuiLoading)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

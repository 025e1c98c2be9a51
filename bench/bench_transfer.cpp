// Export and import of a store of 100,000 memories, and the Obsidian vault of 10,000: a
// whole export document gathered and written, the same document imported into an empty
// store, and a vault written fresh and then re-run over unchanged files.
//
// Then the same commands run whole on the big stores of big_store.hpp (1,000, 10,000 and 50,000
// memories filled by `velto import`), each beside its floor taken in the same run: this build's
// velto, and with VELTO_BASE_VELTO set, that velto (a Release build of an earlier commit) on the
// store it imported itself. Pin the run to one core (taskset -c N) so both builds meet the same
// machine; each figure is the median of three rounds, both builds in each.
//   BM_VaultBig   obsidian-export into a new vault; floor: `cp -r` of the finished vault, then one
//                 `sync -f`. same_notes: 1 when both builds wrote the same files, byte for byte.
//   BM_ExportBig  export --output; floor: a plain write of the same bytes with one fsync, and the
//                 file's size for the peak resident memory. same_file: 1 when both builds wrote
//                 the same document but for its exported_at line.
//   BM_ImportBig  import of the big store's export file into a new store; the file's size is the
//                 floor of the peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "big_store.hpp"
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

// ---- Whole commands on the big stores ----

struct Build {
  std::string name;
  fs::path velto;
};

// The base build first, when one is named, then this one.
std::vector<Build> builds() {
  std::vector<Build> out;
  if (const char* base = std::getenv("VELTO_BASE_VELTO"); base && *base) out.push_back({"base", base});
  out.push_back({"new", velto::bench::velto_binary()});
  return out;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The same relative paths of regular files under both, with the same bytes.
bool same_tree(const fs::path& a, const fs::path& b) {
  auto files = [](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto in_a = files(a);
  if (in_a != files(b)) return false;
  for (const auto& f : in_a)
    if (file_text(a / f) != file_text(b / f)) return false;
  return true;
}

// The document but for its exported_at line, which names the moment it was written.
std::string without_time(std::string document) {
  const auto at = document.find("\n  \"exported_at\": ");
  if (at != std::string::npos) document.erase(at, document.find('\n', at + 1) - at);
  return document;
}

// The seconds a plain write of `bytes` into a new file takes, flushed to the disk once.
double plain_write_seconds(const fs::path& file, const std::string& bytes) {
  const auto started = std::chrono::steady_clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A run's wall time, and the most it held resident at once. The count wait4 gives for a child
// spawned from here starts from this process's own, which holds the files being compared, so the
// command is run by a fresh copy of this program (`--peak-of`), which forks it and reports its
// count alone.
struct PeakRun {
  double wall = 0;
  double peak_bytes = 0;
};
std::optional<PeakRun> run_with_peak(const std::vector<std::string>& argv, const fs::path& cwd) {
  const fs::path report = cwd / ".peak";
  std::error_code ec;
  std::vector<std::string> helped{fs::read_symlink("/proc/self/exe", ec).string(), "--peak-of"};
  helped.insert(helped.end(), argv.begin(), argv.end());
  const auto usage = velto::bench::run_process_usage(helped, cwd, {}, report);
  if (!usage) return std::nullopt;
  std::ifstream in(report);
  double kib = 0;
  if (!(in >> kib)) return std::nullopt;
  return PeakRun{usage->wall, kib * 1024.0};
}

// `--peak-of COMMAND...`: runs the command as a child of its own, its output thrown away, and
// prints the most it held resident, in KiB; the command's failure is this one's.
int peak_of(char** command) {
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(command[0], command);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(child, &status, 0, &usage) < 0) {
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A copy of the store that `build` imported, to run on without touching the kept one.
std::optional<fs::path> store_copy(const Build& build, int n, const fs::path& scratch) {
  const auto dir = velto::bench::big_store(n, build.velto);
  if (!dir) return std::nullopt;
  const fs::path data = scratch / (build.name + "-data");
  if (!velto::bench::copy_big_store(*dir, data)) return std::nullopt;
  return data;
}

constexpr double kMiB = 1024.0 * 1024.0;

// One run a round at each size, three rounds.
void on_big_stores(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 50000}) b->Arg(n);
  b->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kSecond);
}

void BM_VaultBig(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ScratchDir scratch;
    std::vector<fs::path> vaults;
    for (const Build& b : builds()) {
      const auto data = store_copy(b, n, scratch.path());
      if (!data) return state.SkipWithError("no big store");
      const fs::path vault = scratch.path() / (b.name + "-vault");
      const auto run = velto::bench::run_process_usage(
          {b.velto.string(), "--data-dir", data->string(), "obsidian-export", "--vault", vault.string()},
          scratch.path());
      const fs::path copy = scratch.path() / (b.name + "-copy");
      const auto floor = velto::bench::run_process_usage(
          {"sh", "-c", "cp -r \"$0\" \"$1\" && sync -f \"$1\"", vault.string(), copy.string()}, scratch.path());
      if (!run || !floor) return state.SkipWithError("a run failed");
      state.counters[b.name + "_s"] = run->wall;
      state.counters[b.name + "_floor_s"] = floor->wall;
      state.counters[b.name + "_x_floor"] = run->wall / floor->wall;
      if (b.name == "new") state.SetIterationTime(run->wall);
      vaults.push_back(vault);
    }
    if (vaults.size() == 2) state.counters["same_notes"] = same_tree(vaults[0], vaults[1]) ? 1 : 0;
  }
}
BENCHMARK(BM_VaultBig)->Apply(on_big_stores);

void BM_ExportBig(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ScratchDir scratch;
    std::vector<fs::path> files;
    for (const Build& b : builds()) {
      const auto data = store_copy(b, n, scratch.path());
      if (!data) return state.SkipWithError("no big store");
      const fs::path out = scratch.path() / (b.name + "-export.json");
      const auto run = run_with_peak(
          {b.velto.string(), "--data-dir", data->string(), "export", "--output", out.string()}, scratch.path());
      if (!run) return state.SkipWithError("a run failed");
      const std::string bytes = file_text(out);
      const double floor = plain_write_seconds(scratch.path() / (b.name + "-plain.json"), bytes);
      const double rss = run->peak_bytes;
      state.counters[b.name + "_s"] = run->wall;
      state.counters[b.name + "_floor_s"] = floor;
      state.counters[b.name + "_x_floor"] = run->wall / floor;
      state.counters[b.name + "_rss_MiB"] = rss / kMiB;
      state.counters[b.name + "_rss_x_file"] = rss / static_cast<double>(bytes.size());
      state.counters["file_MiB"] = static_cast<double>(bytes.size()) / kMiB;
      if (b.name == "new") state.SetIterationTime(run->wall);
      files.push_back(out);
    }
    if (files.size() == 2)
      state.counters["same_file"] = without_time(file_text(files[0])) == without_time(file_text(files[1])) ? 1 : 0;
  }
}
BENCHMARK(BM_ExportBig)->Apply(on_big_stores);

void BM_ImportBig(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto file = velto::bench::big_store_export(n);
  if (!file) return state.SkipWithError("no big store file");
  const double size = static_cast<double>(fs::file_size(*file));
  for (auto _ : state) {
    ScratchDir scratch;
    for (const Build& b : builds()) {
      const fs::path data = scratch.path() / (b.name + "-data");
      const auto run =
          run_with_peak({b.velto.string(), "--data-dir", data.string(), "import", file->string()}, scratch.path());
      if (!run) return state.SkipWithError("a run failed");
      const double rss = run->peak_bytes;
      state.counters[b.name + "_s"] = run->wall;
      state.counters[b.name + "_rss_MiB"] = rss / kMiB;
      state.counters[b.name + "_rss_x_file"] = rss / size;
      if (b.name == "new") state.SetIterationTime(run->wall);
    }
    state.counters["file_MiB"] = size / kMiB;
  }
}
BENCHMARK(BM_ImportBig)->Apply(on_big_stores);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--peak-of") return peak_of(argv + 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

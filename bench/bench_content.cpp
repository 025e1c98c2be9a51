// Content rules on a memory at the store's size limit, and project detection in the two
// shapes every tool call meets: inside a repository, and above many child repositories.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "project/detection.hpp"
#include "rules/normalize.hpp"

namespace {

namespace fs = std::filesystem;

std::string memory_text(std::size_t bytes) {
  const std::string words[] = {"migration ", "Überprüfung ",  "the ",  "<private>token=abc</private> ",
                               "ΟΔΟΣ ",      "retry\tloop\n", "café ", "index "};
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < bytes) text += words[rng() % 8];
  text.resize(bytes);
  return text;
}

void BM_RedactPrivate(benchmark::State& state) {
  const std::string text = memory_text(50000);
  for (auto _ : state) benchmark::DoNotOptimize(velto::rules::redact_private(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactPrivate);

void BM_NormalizeObservation(benchmark::State& state) {
  const std::string text = memory_text(50000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(velto::rules::normalize_observation("Hotfix", "Retry the  migration", text, "My--Project",
                                                                 "project", "db/migrations", 50000));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeObservation);

// A scratch tree for the detection benchmarks, removed at exit.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("velto-bench-" + std::to_string(std::random_device{}()));
  Scratch() {
    // A repository with 200 child directories and an origin remote.
    fs::create_directories(root / "repo" / ".git");
    std::ofstream(root / "repo" / ".git" / "config") << "[remote \"origin\"]\n\turl = ssh://host/x/tools.git\n";
    // A workspace holding 200 repositories side by side (a scan that stops at its limit).
    for (int i = 0; i < 200; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "d%03d", i);
      fs::create_directories(root / "repo" / name);
      fs::create_directories(root / "ws" / name / ".git");
      std::ofstream(root / "ws" / name / ".git" / "config")
          << "[remote \"origin\"]\n\turl = ssh://host/x/" << (i % 2 ? "api" : "web") << ".git\n";
    }
    fs::create_directories(root / "repo" / "d100" / "src");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_DetectInsideRepository(benchmark::State& state) {
  const fs::path dir = scratch().root / "repo" / "d100" / "src";
  for (auto _ : state) benchmark::DoNotOptimize(velto::project::detect_project(dir));
}
BENCHMARK(BM_DetectInsideRepository)->Unit(benchmark::kMicrosecond);

void BM_DetectAboveChildRepositories(benchmark::State& state) {
  const fs::path dir = scratch().root / "ws";
  for (auto _ : state) benchmark::DoNotOptimize(velto::project::detect_project(dir));
}
BENCHMARK(BM_DetectAboveChildRepositories)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The hook an agent runs on every prompt, as a whole process: start, parse, open, store the
// prompt, recall, answer, on a store of 10,000 memories; beside it the floor, a program that
// does nothing but load the same libraries.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_support.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::BenchStore;
using velto::bench::run_process;
using velto::bench::velto_binary;

// A working directory named after the store's project, so detection finds it as an agent's would.
fs::path project_dir() {
  const fs::path dir = BenchStore::get().dir() / "bench";
  fs::create_directories(dir);
  return dir;
}

fs::path payload_file(const std::string& name, const std::string& json) {
  const fs::path file = BenchStore::get().dir() / name;
  std::ofstream(file) << json;
  return file;
}

void time_hook(benchmark::State& state, const std::string& event, const fs::path& payload) {
  if (!BenchStore::get().ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  const std::vector<std::string> argv{velto_binary().string(), "--data-dir", BenchStore::get().dir().string(), "hook",
                                      event};
  for (auto _ : state) {
    if (!run_process(argv, project_dir(), payload)) {
      state.SkipWithError("velto hook failed");
      return;
    }
  }
}

// What Claude Code sends: no project, so the hook detects it from the working directory.
void BM_HookUserPromptSubmit(benchmark::State& state) {
  time_hook(state, "user-prompt-submit",
            payload_file("prompt.json", "{\"session_id\":\"bench-hook\",\"transcript_path\":\"/tmp/t.jsonl\",\"cwd\":\"" +
                                            project_dir().string() +
                                            "\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"why does the "
                                            "ledger rounding drift after the w1 import\"}"));
}
BENCHMARK(BM_HookUserPromptSubmit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Pi extension names the project, so no detection runs.
void BM_HookUserPromptSubmitNamedProject(benchmark::State& state) {
  time_hook(state, "user-prompt-submit",
            payload_file("prompt-named.json",
                         "{\"session_id\":\"bench-hook-named\",\"project\":\"bench\",\"prompt\":\"why does the ledger "
                         "rounding drift after the w1 import\"}"));
}
BENCHMARK(BM_HookUserPromptSubmitNamedProject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrivialStartupSameLibraries(benchmark::State& state) {
  const fs::path trivial = velto_binary().parent_path() / "velto_trivial";
  for (auto _ : state) {
    if (!run_process({trivial.string()}, fs::temp_directory_path())) {
      state.SkipWithError("velto_trivial failed");
      return;
    }
  }
}
BENCHMARK(BM_TrivialStartupSameLibraries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

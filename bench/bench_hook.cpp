// The hook an agent runs on every prompt, as a whole process: start, parse, open, store the
// prompt, recall, answer, on a store of 10,000 memories; beside it the floor, a program that
// does nothing but load the same libraries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_support.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::BenchStore;
using velto::bench::median;
using velto::bench::run_process;
using velto::bench::run_process_cpu;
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

std::vector<std::string> hook_argv(const std::string& event) {
  return {velto_binary().string(), "--data-dir", BenchStore::get().dir().string(), "hook", event};
}

// What Claude Code sends: no project, so the hook detects it from the working directory.
fs::path claude_prompt_payload() {
  return payload_file("prompt.json", "{\"session_id\":\"bench-hook\",\"transcript_path\":\"/tmp/t.jsonl\",\"cwd\":\"" +
                                         project_dir().string() +
                                         "\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"why does the "
                                         "ledger rounding drift after the w1 import\"}");
}

void time_hook(benchmark::State& state, const std::string& event, const fs::path& payload) {
  if (!BenchStore::get().ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  const std::vector<std::string> argv = hook_argv(event);
  for (auto _ : state) {
    if (!run_process(argv, project_dir(), payload)) {
      state.SkipWithError("velto hook failed");
      return;
    }
  }
}

void BM_HookUserPromptSubmit(benchmark::State& state) {
  time_hook(state, "user-prompt-submit", claude_prompt_payload());
}
BENCHMARK(BM_HookUserPromptSubmit)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the Pi extension sends: it names the project, so no detection runs.
fs::path named_project_payload(const std::string& project) {
  return payload_file("prompt-" + project + ".json",
                      "{\"session_id\":\"bench-hook-" + project + "\",\"project\":\"" + project +
                          "\",\"prompt\":\"why does the ledger rounding drift after the w1 import\"}");
}

void BM_HookUserPromptSubmitNamedProject(benchmark::State& state) {
  time_hook(state, "user-prompt-submit", named_project_payload("bench"));
}
BENCHMARK(BM_HookUserPromptSubmitNamedProject)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project with no memories yet, in a store full of another's: the prompt's words match hundreds
// of memories, none of them this project's.
void BM_HookUserPromptSubmitNewProject(benchmark::State& state) {
  time_hook(state, "user-prompt-submit", named_project_payload("fresh"));
}
BENCHMARK(BM_HookUserPromptSubmitNewProject)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The figure to hold: the prompt hook's CPU time (user and system, of the child alone) over the
// floor's, at most 1.5. The floor loads every library velto is linked with; velto loads some of
// them only at their first call, which a prompt never makes, so the hook is also shown over a
// floor that loads only what velto loads at start (`hook_per_start_floor`): that ratio is velto's
// own work. The floors, the hook and `velto --version` (velto's own start-up) run in turn, so a
// change in the machine's load reaches all of them alike; each is the median of its runs.
void BM_HookPerTrivialStartupCpu(benchmark::State& state) {
  if (!BenchStore::get().ok()) {
    state.SkipWithError("the benchmark store could not be built");
    return;
  }
  const fs::path trivial = velto_binary().parent_path() / "velto_trivial";
  const fs::path trivial_start = velto_binary().parent_path() / "velto_trivial_start";
  const std::vector<std::string> hook = hook_argv("user-prompt-submit");
  const std::vector<std::string> version{velto_binary().string(), "--version"};
  const fs::path payload = claude_prompt_payload();
  std::vector<double> floor_cpu, start_floor_cpu, hook_cpu, version_cpu;
  for (auto _ : state) {
    const auto f = run_process_cpu({trivial.string()}, fs::temp_directory_path());
    const auto s = run_process_cpu({trivial_start.string()}, fs::temp_directory_path());
    const auto h = run_process_cpu(hook, project_dir(), payload);
    const auto v = run_process_cpu(version, fs::temp_directory_path());
    if (!f || !s || !h || !v) {
      state.SkipWithError("a timed process failed");
      return;
    }
    floor_cpu.push_back(*f);
    start_floor_cpu.push_back(*s);
    hook_cpu.push_back(*h);
    version_cpu.push_back(*v);
  }
  const double floor = median(floor_cpu);
  const double start_floor = median(start_floor_cpu);
  state.counters["trivial_cpu_ms"] = floor * 1e3;
  state.counters["trivial_start_cpu_ms"] = start_floor * 1e3;
  state.counters["hook_cpu_ms"] = median(hook_cpu) * 1e3;
  state.counters["version_cpu_ms"] = median(version_cpu) * 1e3;
  state.counters["hook_per_trivial"] = floor > 0 ? median(hook_cpu) / floor : 0;
  state.counters["hook_per_start_floor"] = start_floor > 0 ? median(hook_cpu) / start_floor : 0;
  state.counters["version_per_trivial"] = floor > 0 ? median(version_cpu) / floor : 0;
}
BENCHMARK(BM_HookPerTrivialStartupCpu)->Iterations(61)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

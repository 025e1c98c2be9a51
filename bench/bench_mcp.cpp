// What an agent waits for when it starts `velto mcp` at the start of every session: from the
// spawn of the binary beside this benchmark to the initialize answer, and then the round trip
// of tools/list inside the running server. The floor is the binary's own start-up (--version).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                               "\n";

velto::bench::ScratchDir& scratch() {
  static velto::bench::ScratchDir dir;
  return dir;
}

using velto::bench::McpChild;
using velto::bench::velto_binary;

std::optional<McpChild> start_child() { return McpChild::start(scratch().path() / "data", scratch().path()); }

void BM_McpStartToInitializeAnswer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    auto child = start_child();
    if (!child || !child->ask(kInitialize)) {
      state.SkipWithError("velto mcp did not answer initialize");
      return;
    }
    state.PauseTiming();
    child.reset();  // closing its input ends it; the exit is not part of the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_McpStartToInitializeAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpToolsListRoundTrip(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  auto child = start_child();
  if (!child || !child->ask(kInitialize)) {
    state.SkipWithError("velto mcp did not answer initialize");
    return;
  }
  for (auto _ : state) {
    if (!child->ask(kToolsList)) {
      state.SkipWithError("velto mcp did not answer tools/list");
      return;
    }
  }
}
BENCHMARK(BM_McpToolsListRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same binary starting and exiting without a store.
void BM_VeltoVersionFloor(benchmark::State& state) {
  const std::string binary = velto_binary().string();
  std::vector<char*> args{const_cast<char*>(binary.c_str()), const_cast<char*>("--version"), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("velto could not be started");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
  }
}
BENCHMARK(BM_VeltoVersionFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

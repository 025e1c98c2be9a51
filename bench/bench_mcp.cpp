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

#include "bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";

fs::path velto_binary() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "velto";
}

velto::bench::ScratchDir& scratch() {
  static velto::bench::ScratchDir dir;
  return dir;
}

// A `velto mcp` child on two pipes; ended by closing its input.
class McpChild {
 public:
  static std::optional<McpChild> start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, scratch().path().c_str());
    const std::string binary = velto_binary().string();
    const std::string data = (scratch().path() / "data").string();
    std::vector<char*> args{const_cast<char*>(binary.c_str()), const_cast<char*>("--data-dir"),
                            const_cast<char*>(data.c_str()), const_cast<char*>("mcp"), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::nullopt;
    }
    return McpChild(pid, in[1], out[0]);
  }
  McpChild(McpChild&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_) { o.pid_ = -1; }
  ~McpChild() {
    if (pid_ < 0) return;
    ::close(in_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    ::close(out_);
  }

  // Sends one request and reads its one answer line.
  bool ask(const std::string& line) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        pending_.erase(0, nl + 1);
        return true;
      }
      char buffer[65536];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  McpChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_, out_;
  std::string pending_;
};

void BM_McpStartToInitializeAnswer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    auto child = McpChild::start();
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
  auto child = McpChild::start();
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

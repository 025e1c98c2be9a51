#pragma once
// Whole-process benchmarks: the `velto` binary beside the benchmark, a store of 10,000
// memories built once, and a spawn that waits for the process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "memory/sessions.hpp"
#include "store/store.hpp"

extern char** environ;

namespace velto::bench {

namespace fs = std::filesystem;

inline constexpr int kMemories = 10000;

inline fs::path velto_binary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "velto";
}

// A store of kMemories memories over a vocabulary of a few thousand words, built once.
class BenchStore {
 public:
  static const BenchStore& get() {
    static BenchStore store;
    return store;
  }
  const fs::path& dir() const { return dir_; }
  fs::path database() const { return dir_ / "velto.db"; }
  bool ok() const { return ok_; }

 private:
  BenchStore() {
    std::string pattern = (fs::temp_directory_path() / "velto-bench-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    if (!seed_bench_store(database(), kMemories)) return;
    ok_ = true;
  }
  ~BenchStore() {
    std::error_code ec;
    // KEEP_BENCH_STORE leaves the store behind, to time single commands on it by hand.
    if (!dir_.empty() && !std::getenv("KEEP_BENCH_STORE")) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  bool ok_ = false;
};

// What the operating system counted for one finished child.
struct ProcessUsage {
  double cpu = 0;   // user and system, in seconds
  double wall = 0;  // from the spawn to the reaping, in seconds
  long minor_faults = 0;
};

// Spawns the program, its input from `input` (else none), its output into `output` (else thrown
// away, as its errors are), and waits for it; what it used, or nothing when it failed.
inline std::optional<ProcessUsage> run_process_usage(const std::vector<std::string>& argv, const fs::path& cwd,
                                                     const fs::path& input = {}, const fs::path& output = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.empty() ? "/dev/null" : output.c_str(),
                                   output.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const auto started = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto ended = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return ProcessUsage{seconds(usage.ru_utime) + seconds(usage.ru_stime),
                      std::chrono::duration<double>(ended - started).count(), usage.ru_minflt};
}

// As run_process_usage: the CPU time alone.
inline std::optional<double> run_process_cpu(const std::vector<std::string>& argv, const fs::path& cwd,
                                             const fs::path& input = {}) {
  const auto usage = run_process_usage(argv, cwd, input);
  if (!usage) return std::nullopt;
  return usage->cpu;
}

// As run_process_cpu; false when the program failed.
inline bool run_process(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& input = {}) {
  return run_process_cpu(argv, cwd, input).has_value();
}

// A `velto --data-dir {data} mcp` child on two pipes, run in `cwd` with the process
// environment; ended by closing its input.
class McpChild {
 public:
  static std::optional<McpChild> start(const fs::path& data, const fs::path& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const std::string binary = velto_binary().string();
    const std::string data_text = data.string();
    std::vector<char*> args{const_cast<char*>(binary.c_str()), const_cast<char*>("--data-dir"),
                            const_cast<char*>(data_text.c_str()), const_cast<char*>("mcp"), nullptr};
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

  // Sends one request and reads its one answer line (kept in last()).
  bool ask(const std::string& line) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        last_ = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      char buffer[65536];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string& last() const { return last_; }

 private:
  McpChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_, out_;
  std::string pending_;
  std::string last_;
};

}  // namespace velto::bench

#pragma once
// Whole-process benchmarks: the `velto` binary beside the benchmark, a store of 10,000
// memories built once, and a spawn that waits for the process.

#include "bench_support.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "memory/observations.hpp"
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

// Spawns the program with its output thrown away (its input from `input`, else none) and waits
// for it; false when it failed.
inline bool run_process(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& input = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


}  // namespace velto::bench

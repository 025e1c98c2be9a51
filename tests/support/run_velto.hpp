#pragma once
// Runs the real `velto` binary as a child process and collects its exit status and both streams.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/timing.hpp"

namespace velto::testing {

struct VeltoRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

struct RunOptions {
  // Applied over the inherited environment, from which every VELTO_* variable and NO_COLOR are
  // removed first; an absent value unsets the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stdin_text;
  std::filesystem::path cwd;  // empty: the test's own
};

VeltoRun run_velto(const std::vector<std::string>& args, const RunOptions& options = {});

// Any program by its path (a client the test drives), the same way.
VeltoRun run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The `velto` binary under test and the source tree it was built from.
std::filesystem::path velto_binary();
// The same program linked as a build that pins no model files.
std::filesystem::path unpinned_velto_binary();
std::filesystem::path source_dir();

// A `velto` (or another program) that keeps running while the test talks to it (serve, mcp):
// its standard input stays open until `close_stdin`, and both outputs are read line by line.
class VeltoChild {
 public:
  // `program` empty: the `velto` binary under test.
  VeltoChild(const std::vector<std::string>& args, const RunOptions& options = {},
             const std::filesystem::path& program = {});
  ~VeltoChild();  // kills and reaps the child if it still runs
  VeltoChild(const VeltoChild&) = delete;
  VeltoChild& operator=(const VeltoChild&) = delete;

  void write_stdin(const std::string& text);
  void close_stdin();
  // The next line (without its line feed) of standard output / standard error, or nothing
  // when none came within the time or the stream ended.
  std::optional<std::string> read_stdout_line(int timeout_ms = kHangGuard.count());
  std::optional<std::string> read_stderr_line(int timeout_ms = kHangGuard.count());
  void signal(int sig);
  // The exit status (128 + signal when killed), waiting at most the time; -1 when it still runs.
  int wait(int timeout_ms = kHangGuard.count());
  // What standard error held beyond the lines read so far, once the child has ended.
  std::string rest_of_stderr();
  int pid() const { return pid_; }

 private:
  std::optional<std::string> read_line(int fd_index, int timeout_ms);
  int pid_ = -1;
  int in_ = -1;
  int fds_[2] = {-1, -1};
  std::string buffered_[2];
  int status_ = -1;
};

}  // namespace velto::testing

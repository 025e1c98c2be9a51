#pragma once
// Child processes with redirected standard streams, a timed wait, kill and reap.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::platform {

// An owned file descriptor, closed when the owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;

  bool exited_with(int code) const { return kind == Kind::Exited && value == code; }
  // "exit code: 128" or "signal: 9".
  std::string describe() const;
};

struct ChildLaunch {
  // A bare program name, looked up in the absolute directories of PATH only.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set for the child on top of the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables of the parent's environment the child does not get.
  std::vector<std::string> env_removed;
  // The child's working directory; the parent's when empty.
  std::string working_directory;
  // Each standard stream is a pipe when set, the null device otherwise.
  bool pipe_stdin = false;
  bool pipe_stdout = true;
  bool pipe_stderr = false;
};

struct SpawnError {
  enum class Kind { NotFound, Other };
  Kind kind = Kind::Other;
  // The system's description of the failure.
  std::string message;
};

// A started child. It runs in a process group of its own, so that a kill also reaches
// the processes it started; the owner never lets it outlive it (killed and reaped).
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Polls for the exit, sleeping 1, 2, 4, 8, 10, 10 ... ms between looks. Nothing when the
  // deadline passed first or the wait itself failed; the child has then been killed and reaped.
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
  void kill_and_reap();

 private:
  friend std::expected<Child, SpawnError> spawn(const ChildLaunch& launch);
  Child(int pid, Fd in, Fd out, Fd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  int pid_ = -1;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
};

std::expected<Child, SpawnError> spawn(const ChildLaunch& launch);

// The program's path in the first absolute PATH directory that holds an executable file of
// that name. A name with a "/" is never searched. Relative and empty PATH entries (which
// would mean the current directory) are skipped.
std::optional<std::string> find_program(std::string_view name);

// Reads to the end of the stream; a read error ends it, keeping what was read.
std::string read_to_end(int fd);
// Reads what the stream holds now without waiting for more.
std::string read_available(int fd);
// Writes all bytes, stopping at the first error. SIGPIPE must be blocked on the calling thread.
bool write_all(int fd, std::string_view bytes);
// Blocks SIGPIPE for the calling thread, so a write to a reader that went away fails with
// EPIPE instead of ending the process.
void block_sigpipe_on_this_thread();

}  // namespace velto::platform

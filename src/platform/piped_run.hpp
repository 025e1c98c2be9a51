#pragma once
// One run of an outside program that is handed a text on standard input and answers on standard
// output, such as an agent command line: no shell, a fixed argument list, a fresh empty working
// directory, and one time limit over the whole exchange.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velto::platform {

inline constexpr std::size_t kDefaultStreamCap = 8 * 1024 * 1024;

struct PipedRunRequest {
  // A bare name, found in the absolute directories of PATH only.
  std::string program;
  std::vector<std::string> args;
  // Written whole to standard input, which is then closed.
  std::string input;
  // Covers the write, the reading and the wait.
  std::chrono::milliseconds time_limit{60000};
  // Most bytes kept of standard output and of standard error, each.
  std::size_t stream_cap = kDefaultStreamCap;
  // Variables of this process's environment the program does not get.
  std::vector<std::string> env_removed;
};

struct PipedRunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct PipedRunError {
  enum class Kind {
    Start,     // the program could not be started (not found, not executable)
    TimedOut,  // the time limit passed; the program has been killed and reaped
    Failed,    // waiting or reading failed, or a stream passed its cap
  };
  Kind kind = Kind::Failed;
  // Why, in the system's words.
  std::string cause;
};

// Serves the write and both reads in one poll loop, so a program that writes before it reads its
// input cannot deadlock against a long input. A program that exits without reading its input is
// not an error. On expiry or overflow the program's whole process group is killed and reaped.
// The working directory is created for the run and removed after it.
std::expected<PipedRunResult, PipedRunError> run_piped(const PipedRunRequest& request);

// The names of this process's environment variables that look secret: the program's own
// variables (prefix VELTO_) whose name ends in _TOKEN, _SECRET, _PASSWORD or _KEY.
std::vector<std::string> secret_environment_names();

}  // namespace velto::platform

#pragma once
// Runs the real `velto` binary as a child process and collects its exit status and both streams.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The path of the binary under test, for tests that wire its streams themselves.
std::string velto_binary_path();

}  // namespace velto::testing

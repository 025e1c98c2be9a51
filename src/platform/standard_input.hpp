#pragma once
// Standard input and output of a process that an agent runs and waits for.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace velto::platform {

struct CappedInput {
  std::string bytes;
  // More than the cap came in; `bytes` then holds only the first `cap` bytes.
  bool over_cap = false;
};

// The instant by which standard input must have ended; none waits for its end however long.
using InputDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads standard input to its end, keeping at most `cap` bytes and reading the rest away, so
// the writer never blocks on a full pipe nor meets a closed one. Interrupted reads are retried.
// Input still open at the deadline fails with std::errc::timed_out.
std::expected<CappedInput, std::error_code> read_standard_input(std::size_t cap, InputDeadline deadline = {});

// Reads standard input to its end, or up to the deadline, and throws it away; errors end the
// reading quietly.
void discard_standard_input(InputDeadline deadline = {});

// A reader that went away must not kill the process with SIGPIPE: writes then just fail.
void ignore_broken_pipe();

}  // namespace velto::platform

#include "platform/standard_input.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace velto::platform {

std::expected<CappedInput, std::error_code> read_standard_input(std::size_t cap) {
  CappedInput input;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return input;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    const auto got = static_cast<std::size_t>(n);
    if (input.over_cap) continue;
    if (input.bytes.size() + got > cap) {
      input.bytes.append(buffer, cap - input.bytes.size());
      input.over_cap = true;
      continue;
    }
    input.bytes.append(buffer, got);
  }
}

void discard_standard_input() {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace velto::platform

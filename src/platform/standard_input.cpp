#include "platform/standard_input.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace velto::platform {

namespace {

constexpr std::size_t kDrainBytes = std::size_t{1} << 16;

// Reads standard input away to its end: whether anything came, or the read's error.
std::expected<bool, std::error_code> drain() {
  // On the heap: a buffer this size on the stack would touch pages a hook otherwise never uses.
  const auto buffer = std::make_unique<char[]>(kDrainBytes);
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.get(), kDrainBytes);
    if (n == 0) return any;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    any = true;
  }
}

}  // namespace

std::expected<CappedInput, std::error_code> read_standard_input(std::size_t cap) {
  CappedInput input;
  std::size_t used = 0;
  // Straight into the text, which grows with the input up to the cap.
  while (used < cap) {
    if (used == input.bytes.size()) input.bytes.resize(std::min(cap, std::max<std::size_t>(4096, used * 2)));
    const ssize_t n = ::read(STDIN_FILENO, input.bytes.data() + used, input.bytes.size() - used);
    if (n == 0) {
      input.bytes.resize(used);
      return input;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    used += static_cast<std::size_t>(n);
  }
  input.bytes.resize(used);
  auto more = drain();
  if (!more) return std::unexpected(more.error());
  input.over_cap = *more;
  return input;
}

void discard_standard_input() { (void)drain(); }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace velto::platform

#include "platform/standard_input.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace velto::platform {

namespace {

constexpr std::size_t kDrainBytes = std::size_t{1} << 16;

// Waits until standard input has something to read (its end included) or the deadline passes.
// A writer that keeps the pipe open and sends nothing would otherwise hold the reader for ever.
std::expected<void, std::error_code> await_input(const InputDeadline& deadline) {
  if (!deadline) return {};
  for (;;) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    // Rounded up, so a wait never wakes just before the deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (ms <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    if (r > 0) return {};
    // A failed wait leaves it to the read to report what is wrong with the input.
    if (r < 0 && errno != EINTR) return {};
  }
}

// Reads standard input away to its end: whether anything came, or the read's error.
std::expected<bool, std::error_code> drain(const InputDeadline& deadline) {
  // On the heap: a buffer this size on the stack would touch pages a hook otherwise never uses.
  const auto buffer = std::make_unique<char[]>(kDrainBytes);
  bool any = false;
  for (;;) {
    if (auto ready = await_input(deadline); !ready) return std::unexpected(ready.error());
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

std::expected<CappedInput, std::error_code> read_standard_input(std::size_t cap, InputDeadline deadline) {
  CappedInput input;
  std::size_t used = 0;
  // Straight into the text, which grows with the input up to the cap.
  while (used < cap) {
    if (used == input.bytes.size()) input.bytes.resize(std::min(cap, std::max<std::size_t>(4096, used * 2)));
    if (auto ready = await_input(deadline); !ready) return std::unexpected(ready.error());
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
  auto more = drain(deadline);
  if (!more) return std::unexpected(more.error());
  input.over_cap = *more;
  return input;
}

void discard_standard_input(InputDeadline deadline) { (void)drain(deadline); }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace velto::platform

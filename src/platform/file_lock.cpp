#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace velto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Short pauses: a waiter should follow the holder closely, and the holder is usually quick.
constexpr std::chrono::milliseconds kFirstPause{2};
constexpr std::chrono::milliseconds kMaxPause{20};

LockError unavailable(const std::filesystem::path& path, int err) {
  return LockError{LockError::Kind::Unavailable,
                   "cannot lock " + path.string() + ": " + std::system_category().message(err)};
}

}  // namespace

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path, Clock::time_point deadline) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(unavailable(path, errno));
  auto pause = kFirstPause;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return std::unexpected(unavailable(path, err));
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(LockError{LockError::Kind::TimedOut, "another process holds " + path.string()});
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kMaxPause);
  }
}

}  // namespace velto::platform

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

// An open-file-description lock on one byte: it belongs to the open file, so it is neither
// shared with another open of the same file in this process nor dropped when some other
// descriptor of the file is closed, as a process-owned lock would be.
int lock_byte(int fd, short type, std::size_t at) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(at);
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool held_by_another(int err) { return err == EAGAIN || err == EACCES; }

// The path still names the open file: it was not removed, or replaced, meanwhile.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat open_file {
  }, named{};
  if (::fstat(fd, &open_file) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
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

std::expected<FileLock, LockError> lock_slot_shared(const std::filesystem::path& path, std::size_t slot,
                                                    Clock::time_point deadline) {
  auto pause = kFirstPause;
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(unavailable(path, errno));
    const int err = lock_byte(fd.get(), F_RDLCK, slot);
    if (err == 0) {
      if (still_named(fd.get(), path)) return FileLock(std::move(fd));
      continue;  // a claimant removed the file while this one waited for it
    }
    if (!held_by_another(err)) return std::unexpected(unavailable(path, err));
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(LockError{LockError::Kind::TimedOut, "another process holds " + path.string()});
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kMaxPause);
  }
}

std::expected<SlotClaim, LockError> claim_slots(const std::filesystem::path& path, std::size_t slots) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(unavailable(path, errno));
  std::vector<std::size_t> taken;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const int err = lock_byte(fd.get(), F_WRLCK, slot);
    if (err == 0) continue;
    if (!held_by_another(err)) return std::unexpected(unavailable(path, err));
    taken.push_back(slot);
  }
  return SlotClaim{FileLock(std::move(fd)), std::move(taken)};
}

}  // namespace velto::platform

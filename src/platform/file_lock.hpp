#pragma once
// An advisory lock that processes take on a small file of its own beside a shared resource,
// so that only one of them at a time does what must not be done twice.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace velto::platform {

struct LockError {
  enum class Kind {
    // Another process held the lock until the deadline.
    TimedOut,
    // The lock file could not be opened or this filesystem has no such locks.
    Unavailable,
  };
  Kind kind = Kind::Unavailable;
  std::string message;
};

// Held while it lives; released (never removed, so that every waiter locks the same file) when
// it goes. The lock also ends with the process, however it ends.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

 private:
  friend std::expected<FileLock, LockError> lock_file(const std::filesystem::path&,
                                                      std::chrono::steady_clock::time_point);
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Takes the exclusive lock on `path` (created owner-only when missing), waiting for its holder
// until `deadline`.
std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace velto::platform

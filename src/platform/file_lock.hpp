#pragma once
// Advisory locks that processes take on a small file of their own beside a shared resource:
// one at a time does what must not be done twice, or one learns whether others still use it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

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

struct SlotClaim;

// Held while it lives; released when it goes. The lock also ends with the process, however
// it ends.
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
  friend std::expected<FileLock, LockError> lock_slot_shared(const std::filesystem::path&, std::size_t,
                                                             std::chrono::steady_clock::time_point);
  friend std::expected<SlotClaim, LockError> claim_slots(const std::filesystem::path&, std::size_t);
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Takes the exclusive lock on `path` (created owner-only when missing), waiting for its holder
// until `deadline`. The file is never removed, so that every waiter locks the same file.
std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path,
                                             std::chrono::steady_clock::time_point deadline);

// Slots: the users of one resource each hold a shared lock on the byte of their kind (its
// slot) in a lock file beside it for as long as they use it, and whoever must know that
// nobody does claims every slot exclusively, learning from the slots it cannot have which
// kinds of user are there. The locks belong to the open file, not to the process, so two
// holders in one process contend as two processes would.

// Takes the shared lock on `slot` of `path` (created owner-only when missing), waiting for a
// claimant until `deadline`. A file that was removed and made again while it waited is locked
// anew, so the lock always guards the file the path names.
std::expected<FileLock, LockError> lock_slot_shared(const std::filesystem::path& path, std::size_t slot,
                                                    std::chrono::steady_clock::time_point deadline);

struct SlotClaim {
  // Holds the slots that were free, exclusively, while it lives.
  FileLock lock;
  // The slots another holder has, in order.
  std::vector<std::size_t> taken;
};

// Claims slots 0 to `slots` - 1 of `path` at once, without waiting.
std::expected<SlotClaim, LockError> claim_slots(const std::filesystem::path& path, std::size_t slots);

}  // namespace velto::platform

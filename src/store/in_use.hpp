#pragma once
// The store's in-use lock: each long-running command (mcp, serve, tui) holds its slot of a
// lock file beside the store from before it opens the store until it ends, and an uninstall
// claims every slot before it deletes the store, so that it never deletes a store that one of
// them still writes to, and can say which.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file_lock.hpp"
#include "store/error.hpp"

namespace velto::store {

enum class StoreUser : std::uint8_t { Mcp, Serve, Tui };

// "velto mcp", "velto serve", "velto tui".
std::string_view store_user_name(StoreUser user);

// The lock file beside `database`: its name followed by `kInUseSuffix`.
std::filesystem::path in_use_lock_path(const std::filesystem::path& database);

// Holds `user`'s slot, waiting up to `wait` while an uninstall claims the store; running out
// of it is a busy error. Nothing is held where this filesystem has no such locks.
std::expected<std::optional<platform::FileLock>, StoreError> hold_store_in_use(const std::filesystem::path& database,
                                                                               StoreUser user,
                                                                               std::chrono::nanoseconds wait);

struct StoreClaim {
  // Held while the store is removed, so that no long-running command opens it meanwhile.
  std::optional<platform::FileLock> lock;
  // The commands that hold the store, in the order of `StoreUser`.
  std::vector<StoreUser> users;
};

// Claims the store at once, without waiting.
StoreClaim claim_store(const std::filesystem::path& database);

}  // namespace velto::store

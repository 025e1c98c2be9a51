/*
 * Ties each long-running command to one slot of a lock file beside the database, numbered by its
 * `StoreUser` value. A command asks for its slot shared and waits up to a deadline, while a claim
 * goes for the whole range of slots and turns those it finds taken back into commands. A lock that
 * fails for another reason than a timeout stops neither side: it is logged at debug level and the
 * work goes on without it.
 */
#include "store/in_use.hpp"

#include <sqlite3.h>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "store/file_names.hpp"

namespace velto::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "velto::store::in_use";
// Indexed by slot number, so the order must be that of the enum's values: Tui is 2, is held as
// slot 2 and is read back as kUsers[2]. The array's length is also how many slots a claim covers.
constexpr StoreUser kUsers[] = {StoreUser::Mcp, StoreUser::Serve, StoreUser::Tui};

}  // namespace

std::string_view store_user_name(StoreUser user) {
  switch (user) {
    case StoreUser::Mcp:
      return "velto mcp";
    case StoreUser::Serve:
      return "velto serve";
    case StoreUser::Tui:
      return "velto tui";
  }
  return "velto";
}

fs::path in_use_lock_path(const fs::path& database) { return companion_path(database, kInUseSuffix); }

std::expected<std::optional<platform::FileLock>, StoreError> hold_store_in_use(const fs::path& database, StoreUser user,
                                                                               std::chrono::nanoseconds wait) {
  const fs::path path = in_use_lock_path(database);
  // The lock comes before the store, so it makes the data directory as opening the store does;
  // a failure is left for the open to report.
  if (const fs::path dir = platform::parent_dir(database); !dir.empty()) (void)platform::create_private_directory(dir);
  auto lock = platform::lock_slot_shared(path, static_cast<std::size_t>(user), std::chrono::steady_clock::now() + wait);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  // Only a timeout is an error, given SQLite's busy code so that it reads as a locked database.
  if (lock.error().kind == platform::LockError::Kind::TimedOut) {
    return std::unexpected(StoreError::database(
        SqliteError{SQLITE_BUSY, "database is locked: velto uninstall is removing the store at " + database.string()}));
  }
  platform::log_event(platform::LogLevel::Debug, kLogTarget, "running without the in-use lock",
                      {{"error", lock.error().message}});
  return std::optional<platform::FileLock>();
}

StoreClaim claim_store(const fs::path& database) {
  StoreClaim claim;
  auto slots = platform::claim_slots(in_use_lock_path(database), std::size(kUsers));
  if (!slots) {
    platform::log_event(platform::LogLevel::Debug, kLogTarget, "removing without the in-use lock",
                        {{"error", slots.error().message}});
    // With neither lock nor users, this claim says nothing about whether a command is running.
    return claim;
  }
  for (std::size_t slot : slots->taken) claim.users.push_back(kUsers[slot]);
  claim.lock = std::move(slots->lock);
  return claim;
}

}  // namespace velto::store

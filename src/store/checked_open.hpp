#pragma once
// Opens the store file that was checked, not whatever bears its name by the time SQLite opens it.
// Between the look at a store's place and the open, another user who may write in the directory
// could rename a store of its own over it, or plant a log beside it, and this user's memories
// would be written into that user's file. So every file SQLite opens for a checked store is looked
// at through the descriptor it opened: the store itself must be the file looked at, and the log,
// its index and the journal beside it must be files no one else could have planted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store {

// What the store file was when its place had just been checked.
struct CheckedStoreFile {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  // A store about to be written must be this user's as well.
  bool for_writing = false;
};

// Looks at the store file at `path` right after its place was checked; a file gone since is one
// replaced.
std::expected<CheckedStoreFile, StoreError> look_at_checked_store(const std::filesystem::path& path, bool for_writing);

// The refusal of a store file at `path` that is not the one its place's look saw.
StoreError replaced_while_opening(const std::filesystem::path& path);

// Opens `target` (the checked file's path, or an SQLite URI of it) with the sqlite3_open_v2 `flags`.
// A store file other than `checked` is refused with nothing read or written, and so, from then on,
// is a log, log index or journal beside it that another user owns, every user may write, or that
// has another name as well.
std::expected<Db, StoreError> open_checked(const CheckedStoreFile& checked, const std::string& target, int flags);

// The refusal of a file SQLite opened on this thread since the last open_checked, once: what a
// failure of the first statements is, when a log or journal beside the store was refused.
std::optional<StoreError> take_open_refusal();

// Puts the look at each opened file in SQLite's way to the system's open. Once per process, before
// the first connection; Db::open calls it.
void install_open_check();

}  // namespace velto::store

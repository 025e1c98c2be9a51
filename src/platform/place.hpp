#pragma once
// Whose a data directory and its store are. Memories hold code, decisions and secrets, so velto
// keeps them only where no other local user can plant, replace, change or read a file, and
// writes nothing of this user's into a place another user owns. What is looked at: the data
// directory, every directory above it, the store, SQLite's -wal and -shm beside it, and the
// settings and sync configuration files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.hpp"

namespace velto::platform {

enum class PlaceFault : std::uint8_t {
  // Another user may write it: every user (`who` says so), the members of its group, or one its
  // access list names.
  OthersMayWrite,
  // Every user may write it, and only each entry's owner may remove it (the sticky bit of /tmp):
  // shared by design, so no mode makes it private.
  SharedByAll,
  // It belongs to another user.
  OtherOwner,
  // A directory above the data directory that another user may write, who could move the data
  // directory away and put one of their own in its place.
  AboveOthersMayWrite,
  // A directory above the data directory that belongs to another user, for the same reason.
  AboveOtherOwner,
  // SQLite's -wal or -shm belongs to someone other than the store's owner.
  ForeignLog,
  // SQLite's -wal or -shm has another name elsewhere, so the store's changes reach that too.
  LinkedLog,
  // Another user may read it, and it could not be made its owner's alone.
  OthersMayRead,
};

struct PlaceProblem {
  PlaceFault fault = PlaceFault::OthersMayWrite;
  std::filesystem::path path;
  bool directory = false;
  // The owning user's name (or "uid N" when it has none).
  std::string owner;
  // Who else may write or read it ("every user of this machine", "the members of its group g", …).
  std::string who;
  // The file's number of names, for LinkedLog.
  std::uint64_t links = 1;
  // A configuration file (settings, sync) rather than the store or its directory.
  bool config = false;

  // What is wrong and the mend, naming the path.
  std::string message() const;
};

// What stands in the way of using a data directory and the store in it.
struct PlaceCheck {
  // Another user could change or replace what velto would read: it is not used at all, reading
  // included.
  std::optional<PlaceProblem> refused;
  // One of them belongs to another user: it may be read, and nothing of this user's is written there.
  std::optional<PlaceProblem> not_owned;
  // Another user may read the store or its directory and it could not be made this user's
  // alone: it may be read, and nothing more of this user's is written there.
  std::optional<PlaceProblem> readable;
};

// Looks at the data directory `dir`, the directories above it, the store file `file` with its
// -wal and -shm, and the settings and sync files in `dir` (links followed; `file` may be empty,
// and either may not exist yet). A store, log or data directory of this user's that others may
// read is made owner-only first, said in one line on standard error. A group that only this
// user is in is no one else.
PlaceCheck check_store_place(const std::filesystem::path& dir, const std::filesystem::path& file);

// For a writer of the data directory `dir` (settings, sync configuration, the model): the refusal,
// as a permission error carrying the message, when it is not this user's alone to write in. A
// directory not made yet is no obstacle.
std::expected<void, FileError> require_own_directory(const std::filesystem::path& dir);

// For a reader of a file that steers what velto sends where (the sync configuration, with its
// server and token): what is wrong with trusting `file`, when something is. It must be this
// user's, no one else may write it, and its directory must pass check_store_place. A missing file
// is no problem.
std::optional<PlaceProblem> untrusted_config_file(const std::filesystem::path& file);

}  // namespace velto::platform

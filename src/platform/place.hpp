#pragma once
// Whose a data directory and its store are. Memories hold code, decisions and secrets, so velto
// keeps them only where no other local user can plant, replace or change a file, and writes
// nothing of this user's into a place another user owns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.hpp"

namespace velto::platform {

enum class PlaceFault : std::uint8_t {
  // Every user may write it.
  OthersMayWrite,
  // Every user may write it, and only each entry's owner may remove it (the sticky bit of /tmp):
  // shared by design, so no mode makes it private.
  SharedByAll,
  // It belongs to another user.
  OtherOwner,
};

struct PlaceProblem {
  PlaceFault fault = PlaceFault::OthersMayWrite;
  std::filesystem::path path;
  bool directory = false;
  // The owning user's name (or "uid N" when it has none).
  std::string owner;

  // What is wrong and the mend, naming the path.
  std::string message() const;
};

// What stands in the way of using a data directory and the store in it.
struct PlaceCheck {
  // One of them may be written by every user: it is not used at all, reading included.
  std::optional<PlaceProblem> refused;
  // One of them belongs to another user: it may be read, and nothing of this user's is written there.
  std::optional<PlaceProblem> not_owned;
};

// Looks at the data directory `dir` and the store file `file` (links followed; either may be empty
// or not exist yet). A group-writable one is no fault, since a user's private group is common, but
// is said once per process on standard error.
PlaceCheck check_store_place(const std::filesystem::path& dir, const std::filesystem::path& file);

// For a writer of the data directory `dir` (settings, sync configuration, the model): the refusal,
// as a permission error carrying the message, when it is not this user's alone to write in. A
// directory not made yet is no obstacle.
std::expected<void, FileError> require_own_directory(const std::filesystem::path& dir);

}  // namespace velto::platform

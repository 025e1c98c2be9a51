#pragma once
// Whose a data directory and its store are. Memories hold code, decisions and secrets, so velto
// keeps them only where no other local user can plant, replace, change or read a file, and
// writes nothing of this user's into a place another user owns. What is looked at: every
// directory on the way to the data directory and the store and every link there (platform/
// path_walk.hpp), the data directory, the store, the files SQLite keeps beside it under its name
// (which the store names: platform stands below it), and the settings and sync configuration
// files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_facts.hpp"
#include "platform/fs.hpp"
#include "platform/small_file.hpp"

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
  // SQLite's log or its index beside the store belongs to someone other than the store's owner.
  ForeignLog,
  // SQLite's log or its index has another name elsewhere, so the store's changes reach that too.
  LinkedLog,
  // Another user may read it, and it could not be made its owner's alone.
  OthersMayRead,
  // A symbolic link on the way that belongs to another user, who could point it anywhere.
  ForeignLink,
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
  // The owning user.
  std::uint32_t owner_id = 0;
  // This user owns it, so may change its mode.
  bool yours = false;
  // It lies in a directory of this user's, who may remove it.
  bool in_your_directory = false;
  // Root made it there (a `sudo velto` that kept this user's HOME): taking it over takes nothing
  // from any user.
  bool root_made_in_yours = false;
  // The home directory it lies in, when that is this process's HOME and belongs to its owner,
  // another user: velto was run with someone else's HOME (`sudo` without -H).
  std::optional<std::filesystem::path> others_home;

  // What is wrong and the mends, naming the path. Every one ends with keeping the store
  // elsewhere; a chmod is offered only on what this user owns, a chown only of what root made in
  // a directory of this user's, never one that takes a file from another user.
  std::string message() const;
  // Who else may write or change it, naming the path, as a clause: for a caller that says what
  // it did not do because of it.
  std::string whose() const;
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
  // The store file as the walk reached it, by which an open tells that it opened the file looked
  // at; none when there was none (yet), or the walk to it ended before it.
  std::optional<FileFacts> store;
  // The data directory as the walk reached it, by which a later walk tells that it came to the
  // directory looked at; none when there was none (yet), or the walk to it ended before it.
  std::optional<FileFacts> directory;
};

// Looks at the data directory `dir`, the way to it, the store file `file` with the files named
// `file` followed by each of `logs` beside it (SQLite's log and the log's index, whose names the
// store gives: store::check_place hands them in; none are looked at when none are given), and the
// settings and sync files in `dir` (`file` may be empty, and either may not exist yet).
// On the way a directory is another user's to write when it is theirs, or its mode, its group
// (one with a member other than this user) or its access list lets another user write it;
// sticky ones (/tmp) and those on a read-only mount are no one's; a link is followed only when
// this user's or root's. A store or log of this user's that others may read is made owner-only
// first, and so is the data directory when it is this user's and holds nothing but velto's own
// files, each said in one line on standard error; nothing is changed in a directory of another
// user's, and nothing through a link.
PlaceCheck check_store_place(const std::filesystem::path& dir, const std::filesystem::path& file,
                             std::span<const std::string_view> logs = {});

// For a writer of the data directory `dir` (settings, sync configuration, the model): the refusal,
// as a permission error carrying the message, when it is not this user's alone to write in. A
// directory not made yet is no obstacle.
std::expected<void, FileError> require_own_directory(const std::filesystem::path& dir);

// Whose a configuration file must be to be read.
enum class ConfigOwner : std::uint8_t {
  // The sync configuration, which names the server that is sent the token and the memories: this
  // user's alone, in a directory that passes check_store_place.
  ThisUser,
  // The settings: this user's, root's, or the owner's of the directory it is in (another user's
  // store is read with its own settings).
  ThisUserOrDirectory,
};

struct ConfigReadError {
  // Why the file is not trusted, when that is why nothing was read.
  std::optional<PlaceProblem> untrusted;
  // Otherwise why it could not be read (`not_found` when there is none).
  SmallFileError failure;
};

// The bytes of the configuration file `file`, opened once (the way to it walked as
// check_store_place walks it) and looked at through that descriptor, its owner, mode, group and
// access list, before a byte is read from it: what is read is what was checked, whatever the
// path names meanwhile. The sync configuration is read only from the directory check_store_place
// looked at (it lies there, or a link of this user's or root's there leads to it); a directory
// that became another meanwhile is refused, as a failure saying so.
std::expected<std::string, ConfigReadError> read_config_file(const std::filesystem::path& file, ConfigOwner owner,
                                                             std::size_t max_bytes = kSmallFileMaxBytes);

}  // namespace velto::platform

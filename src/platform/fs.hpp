#pragma once
// Files and paths: the atomic replace every configuration writer uses, the home directory,
// and the small path helpers the layers above share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velto::platform {

// A filesystem failure: its kind as an error code and the text shown to the user.
struct FileError {
  std::error_code code;
  std::string message;
};

enum class FilePermissions {
  // A replaced file keeps its permission bits; a new file is owner-only (0600).
  KeepExisting,
  // Always owner-only, for files that hold secrets.
  OwnerOnly,
};

// Replaces the whole content of `path` so that a reader sees the old file or the new one,
// never a partial one. A symbolic link to a file has its target replaced and stays a link.
std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                     FilePermissions permissions = FilePermissions::KeepExisting);

// Removes from `dir` what write_file_atomically left behind in runs killed before their rename:
// regular files named exactly as it names its temporary files ("." name ".tmp." pid "." count)
// for a file name `ours` accepts, whose writer's pid no longer runs. A live run's file, and
// every name of another shape, stays. Best effort; the number removed.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& dir,
                                         const std::function<bool(std::string_view file_name)>& ours);
// The same for the temporary files of `file` alone, found where write_file_atomically puts them
// (beside a link's target).
std::size_t remove_abandoned_temporaries_of(const std::filesystem::path& file);

// Creates `dir` when missing, with every missing ancestor, each owner-only (0700) whatever the
// umask. An existing directory keeps its mode.
std::expected<void, FileError> create_private_directory(const std::filesystem::path& dir);

// Creates an empty owner-only (0600) file when nothing is at `path`, whatever the umask: true
// when this call created it, false when something was already there (left as it was).
std::expected<bool, FileError> create_private_file(const std::filesystem::path& path);

// Flushes the file's data to the disk.
std::expected<void, FileError> sync_file(const std::filesystem::path& path);

// Flushes a directory to the disk, so that a file just created or renamed in it survives a
// power loss under its new name.
std::expected<void, FileError> sync_directory(const std::filesystem::path& dir);

// Whether `bytes` more bytes fit on the filesystem holding `dir`, found by reserving them in a
// file of its own there (".velto-room.<pid>"), which is removed at once. A full disk is false; any
// other failure is the error.
std::expected<bool, FileError> has_room_for(const std::filesystem::path& dir, std::uintmax_t bytes);

// HOME, USERPROFILE, HOMEDRIVE+HOMEPATH, then the account's home from the user database.
std::expected<std::filesystem::path, FileError> home_dir();

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The directory holding `file`; empty when the path has none.
std::filesystem::path parent_dir(const std::filesystem::path& file);

}  // namespace velto::platform

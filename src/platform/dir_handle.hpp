#pragma once
// A directory held open for removing what is inside it. Every entry is looked at and removed
// relative to the held directory with no link followed, so a directory swapped for a link after
// it was checked has nothing outside it removed, and the directory itself goes only while its
// path still names the one held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace velto::platform {

// Which file a path names: equal identities are the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What `path` itself is, a link at its end not followed; none when nothing can be looked at.
std::optional<FileIdentity> identity_at(const std::filesystem::path& path);
// The same for `name` inside the directory.
std::optional<FileIdentity> identity_in(const Directory& dir, std::string_view name);

class HeldDirectory {
 public:
  // The directory at `path`, opened from its parent without following a link at its last
  // component: a link there fails with ELOOP, anything but a directory with ENOTDIR. The parent is
  // reached with no link of another user's followed (open_walked_directory): one fails with EPERM.
  static std::expected<HeldDirectory, FileError> open(const std::filesystem::path& path);

  const Directory& dir() const { return self_; }
  FileIdentity identity() const { return identity_; }
  // Whether the path still names the held directory.
  bool still_at_path() const;
  // Removes the held directory, which must be empty, only while its path still names it: false,
  // and nothing removed, when the path names something else now.
  std::expected<bool, FileError> remove_if_still_at_path() const;

 private:
  HeldDirectory(Directory parent, Directory self, std::string name, FileIdentity identity, std::filesystem::path path)
      : parent_(std::move(parent)),
        self_(std::move(self)),
        name_(std::move(name)),
        identity_(identity),
        path_(std::move(path)) {}
  Directory parent_;
  Directory self_;
  std::string name_;
  FileIdentity identity_;
  std::filesystem::path path_;
};

// The first `count` bytes of the regular file `name` inside the directory (a link is not
// followed, nor a FIFO waited on); none when it is no regular file or cannot be read.
std::optional<std::string> read_head_in(const Directory& dir, std::string_view name, std::size_t count);

// Removes the file or link `name` inside the directory, never a directory; one already gone
// counts as removed. The error's message is the system's text.
std::expected<void, FileError> remove_file_in(const Directory& dir, std::string_view name);
// Removes the directory `name` inside the directory when it is empty (a link is never followed);
// one already gone counts as removed.
std::expected<void, FileError> remove_empty_directory_in(const Directory& dir, std::string_view name);

}  // namespace velto::platform

/*
 * Opens a directory together with its parent and keeps both, so that removals go by a held
 * descriptor and a single name instead of a path that may change meaning. HeldDirectory::open
 * records the device and inode of what it opened, and still_at_path and remove_if_still_at_path
 * compare the present name with that record. The free functions look at or remove one entry inside
 * a Directory.
 */
#include "platform/dir_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/path_walk.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

namespace {

FileError os_error(int err) { return FileError{std::error_code(err, std::generic_category()), std::strerror(err)}; }

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The path without a trailing separator or "." so that its last component is the directory's name.
fs::path named_form(const fs::path& path) {
  // "/a/b/." normalizes to "/a/b/", whose filename is empty, and its parent path is then "/a/b".
  // The root stays as it is and has no name, so open refuses it with EINVAL.
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::optional<FileIdentity> identity_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> identity_in(const Directory& dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_of(st);
}

std::expected<HeldDirectory, FileError> HeldDirectory::open(const fs::path& path) {
  const fs::path named = named_form(path);
  const std::string name = named.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EINVAL));
  // Reached as the place check walks it: no link of another user's on the way is followed.
  auto parent = open_walked_directory(named.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Opened relative to the parent with no link followed (Directory::child).
  auto self = parent->child(name, false);
  if (!self) return std::unexpected(std::move(self.error()));
  struct stat st {};
  // Asked of the open descriptor, not the name, so the identity is that of the directory held even
  // if the name has since passed to something else.
  if (::fstat(self->fd(), &st) != 0) return std::unexpected(os_error(errno));
  return HeldDirectory(std::move(*parent), std::move(*self), name, identity_of(st), named);
}

bool HeldDirectory::still_at_path() const {
  // Both are needed: if the parent was moved, the name inside it still matches while the full path
  // leads elsewhere. A failed look gives nullopt, which equals no identity and so counts as a
  // mismatch.
  return identity_in(parent_, name_) == identity_ && identity_at(path_) == identity_;
}

std::expected<bool, FileError> HeldDirectory::remove_if_still_at_path() const {
  if (identity_in(parent_, name_) != identity_) return false;
  // AT_REMOVEDIR makes the call fail on a directory that still has entries. One that vanished
  // since the comparison gives false, like a mismatch.
  if (::unlinkat(parent_.fd(), name_.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error(errno));
  }
  return true;
}

std::optional<std::string> read_head_in(const Directory& dir, std::string_view name, std::size_t count) {
  const int fd = ::openat(dir.fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string head(count, '\0');
  // Stays -1 for anything but a regular file, so each case passes the same close. A file shorter
  // than count gives a shorter string: asking for 8 bytes of a 3-byte file returns 3.
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::pread(fd, head.data(), count, 0);
  ::close(fd);
  if (got < 0) return std::nullopt;
  head.resize(static_cast<std::size_t>(got));
  return head;
}

std::expected<void, FileError> remove_file_in(const Directory& dir, std::string_view name) {
  // Without AT_REMOVEDIR the system refuses a directory, and a link is removed itself, not its
  // target.
  if (::unlinkat(dir.fd(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, FileError> remove_empty_directory_in(const Directory& dir, std::string_view name) {
  if (::unlinkat(dir.fd(), std::string(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(os_error(errno));
  return {};
}

}  // namespace velto::platform

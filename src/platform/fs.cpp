#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/env.hpp"
#include "platform/private_files.hpp"
#include "util/utf8.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kTemporaryNameAttempts = 128;

// Shared by every call in the process, so that two concurrent writers never pick the same name.
std::atomic<std::uint64_t> g_temporary_counter{0};

FileError system_error(int err) {
  std::error_code ec(err, std::generic_category());
  return FileError{ec, ec.message()};
}

FileError error_of(std::error_code ec) { return FileError{ec, ec.message()}; }

FileError invalid_input(std::string message) {
  return FileError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure, which can carry a delayed write error.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::expected<void, FileError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0)
      return std::unexpected(FileError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view kTemporaryInfix = ".tmp.";

std::string temporary_name(std::string_view file_name, std::string_view pid, std::uint64_t n) {
  return std::string(".").append(file_name).append(kTemporaryInfix).append(pid).append(".").append(std::to_string(n));
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct TemporaryName {
  std::string_view file_name;
  std::uint32_t pid = 0;
};

// `name` read back as temporary_name wrote it; nothing for any other shape, so that a file
// another program named alike is never taken for ours.
std::optional<TemporaryName> read_temporary_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  const auto count_dot = name.rfind('.');
  const std::string_view count = name.substr(count_dot + 1);
  if (!all_digits(count) || (count.size() > 1 && count.front() == '0') || count.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  if (std::from_chars(count.data(), count.data() + count.size(), n).ec != std::errc()) return std::nullopt;
  const std::string_view rest = name.substr(0, count_dot);
  const auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(pid_dot + 1);
  // As write_file_atomically writes a pid: no leading zero, and within a pid_t.
  const auto pid = read_process_id(pid_text);
  if (!pid || pid_text.front() == '0' || *pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const std::string_view head = rest.substr(0, pid_dot + 1);  // "." file ".tmp."
  if (head.size() <= 1 + kTemporaryInfix.size() || !head.ends_with(kTemporaryInfix)) return std::nullopt;
  return TemporaryName{head.substr(1, head.size() - 1 - kTemporaryInfix.size()), *pid};
}

// True when the path has nothing above it: empty, or only a root.
bool has_no_parent(const fs::path& p) { return p.empty() || !p.has_relative_path(); }

bool has_no_file_name(const fs::path& p) {
  const fs::path name = p.filename();
  return name.empty() || name == "." || name == "..";
}

}  // namespace

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

FileError foreign_link(const fs::path& path) {
  return FileError{std::make_error_code(std::errc::operation_not_permitted),
                   path.string() +
                       " is a symbolic link owned by another user; it was left as it was and nothing was written "
                       "through it"};
}

FileError unfollowable_link(const fs::path& path, std::error_code ec) {
  return FileError{ec, path.string() + " is a symbolic link that cannot be followed to a file (" + ec.message() +
                           "); it was left as it was"};
}

// The file a write to `path` replaces: the path itself, or where its links lead when every link
// on the way is this user's own. The links are read here one by one rather than resolved in one
// go, so that none another user planted decides where the write lands.
std::expected<fs::path, FileError> file_to_replace(const fs::path& path) {
  fs::path current = path;
  bool linked = false;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == kMaxLinkHops)
      return std::unexpected(unfollowable_link(path, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    if (st.st_uid != current_user()) return std::unexpected(foreign_link(path));
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return std::unexpected(unfollowable_link(path, ec));
    if (next.is_relative()) next = current.parent_path() / next;
    current = std::move(next);
    linked = true;
  }
  if (!linked) return path;
  // A link's end must be a file that is there: a write never creates what a link names.
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0)
    return std::unexpected(unfollowable_link(path, std::error_code(errno, std::generic_category())));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    const fs::path shown = fs::canonical(current, ec);
    return std::unexpected(invalid_input(path.string() + " is a symbolic link to a directory (" +
                                         (ec ? current : shown).string() + "); it was left as it was"));
  }
  return current;
}

// Creates the temporary file beside `file_name` in the directory `dir_fd` (or `parent` when the
// descriptor is AT_FDCWD), owner-only from the start; its name is written to `name`.
std::expected<int, FileError> create_temporary(int dir_fd, const fs::path& parent, std::string_view file_name,
                                               const fs::path& shown, std::string& name) {
  const std::string pid = std::to_string(::getpid());
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::uint64_t n = g_temporary_counter.fetch_add(1);
    name = temporary_name(file_name, pid, n);
    const fs::path full = parent / name;
    const int fd = dir_fd == AT_FDCWD
                       ? ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                       : ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno == EEXIST) continue;
    return std::unexpected(system_error(errno));
  }
  return std::unexpected(
      FileError{std::make_error_code(std::errc::file_exists), "exhausted temporary names beside " + shown.string()});
}

}  // namespace

std::expected<ReplacementFile, FileError> ReplacementFile::create(const fs::path& path, FilePermissions permissions) {
  // 1. The file to replace: this user's link's target, never a link another user owns.
  auto target = file_to_replace(path);
  if (!target) return std::unexpected(std::move(target.error()));

  // 2. The parent directory, created when missing. A bare relative name lives in the current directory.
  if (has_no_parent(*target))
    return std::unexpected(invalid_input("path has no parent directory: " + target->string()));
  fs::path parent = target->parent_path();
  if (parent.empty()) parent = ".";
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(error_of(ec));
  }

  // 3. An existing file lends its permission bits; a missing one is fine. Looked at without
  // following a link: one put there since step 1 is replaced by the rename, so what it points
  // to lends nothing.
  int existing_mode = -1;
  {
    struct stat st {};
    if (::lstat(target->c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) existing_mode = static_cast<int>(st.st_mode & 0777);
    } else if (errno != ENOENT) {
      return std::unexpected(system_error(errno));
    }
  }

  // 4. A name to build the temporary name from.
  if (has_no_file_name(*target) || !util::is_valid_utf8(target->filename().native()))
    return std::unexpected(invalid_input("path has no file name: " + target->string()));

  // 5. A temporary file beside the target.
  std::string name;
  auto fd = create_temporary(AT_FDCWD, parent, target->filename().native(), *target, name);
  if (!fd) return std::unexpected(std::move(fd.error()));

  ReplacementFile file;
  file.target_ = std::move(*target);
  file.parent_ = std::move(parent);
  file.temporary_ = file.parent_ / name;
  file.fd_ = *fd;
  file.existing_mode_ = existing_mode;
  file.permissions_ = permissions;
  return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      parent_(std::move(other.parent_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      existing_mode_(other.existing_mode_),
      permissions_(other.permissions_) {}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

std::expected<void, FileError> ReplacementFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(system_error(EBADF));
  // 6. Content; a failure drops the new file.
  if (auto w = write_all(fd_, bytes); !w) {
    discard();
    return w;
  }
  return {};
}

std::expected<void, FileError> ReplacementFile::commit() {
  if (fd_ < 0) return std::unexpected(system_error(EBADF));
  auto fail = [&](int err) -> std::expected<void, FileError> {
    discard();
    return std::unexpected(system_error(err));
  };
  // 6. Permissions and a flush to the disk.
  if (permissions_ == FilePermissions::KeepExisting && existing_mode_ >= 0 && existing_mode_ != 0600) {
    if (::fchmod(fd_, static_cast<mode_t>(existing_mode_)) != 0) return fail(errno);
  }
  if (::fsync(fd_) != 0) return fail(errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    return std::unexpected(system_error(err));
  }

  // 7. The replace, atomic for every reader.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    return std::unexpected(system_error(err));
  }

  // 8. The rename itself reaches the disk only with its directory; best effort.
  const int dir_fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<void, FileError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                     FilePermissions permissions) {
  auto file = ReplacementFile::create(path, permissions);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto w = file->write(bytes); !w) return w;
  return file->commit();
}

std::vector<std::string> abandoned_temporaries(const Directory& dir,
                                               const std::function<bool(std::string_view)>& ours) {
  std::vector<std::string> names;
  auto entries = list_directory(dir);
  if (!entries) return names;
  for (DirectoryEntry& entry : *entries) {
    const auto temporary = read_temporary_name(entry.name);
    if (!temporary || !ours(temporary->file_name) || entry.kind != EntryKind::File) continue;
    // Its writer still runs (or its pid was taken by another process): it may yet rename it.
    if (process_exists(temporary->pid)) continue;
    names.push_back(std::move(entry.name));
  }
  return names;
}

std::size_t remove_abandoned_temporaries(const Directory& dir, const std::function<bool(std::string_view)>& ours) {
  std::size_t removed = 0;
  for (const std::string& name : abandoned_temporaries(dir, ours))
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) ++removed;
  return removed;
}

std::size_t remove_abandoned_temporaries(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
  auto opened = Directory::open(dir, false);
  if (!opened) return 0;
  return remove_abandoned_temporaries(*opened, ours);
}

std::size_t remove_abandoned_temporaries_of(const fs::path& file) {
  const auto resolved = file_to_replace(file);
  if (!resolved) return 0;
  const fs::path& target = *resolved;
  if (has_no_parent(target) || has_no_file_name(target)) return 0;
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string file_name = target.filename().native();
  return remove_abandoned_temporaries(parent, [&](std::string_view name) { return name == file_name; });
}

std::expected<Directory, FileError> Directory::open(const fs::path& path, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(error_of(ec));
  }
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  return Directory(fd, path);
}

std::expected<Directory, FileError> Directory::child(std::string_view name, bool create) const {
  const std::string n(name);
  const fs::path shown = path_ / n;
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
    return std::unexpected(invalid_input("path has no file name: " + shown.string()));
  if (create && ::mkdirat(fd_, n.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (entry_kind(*this, n) == EntryKind::Link)
      return std::unexpected(FileError{std::error_code(ELOOP, std::generic_category()),
                                       shown.string() + " is a symbolic link (to " + link_text(*this, n) +
                                           "); it was left as it was and nothing was written through it"});
    return std::unexpected(system_error(err));
  }
  return Directory(fd, shown);
}

Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

}  // namespace

EntryKind entry_kind(const Directory& dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
  return kind_of_mode(st.st_mode);
}

std::string link_text(const Directory& dir, std::string_view name) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir.fd(), std::string(name).c_str(), buffer.data(), buffer.size());
  if (n < 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::expected<std::vector<DirectoryEntry>, FileError> list_directory(const Directory& dir) {
  // A description of its own, so the listing starts at the first entry whatever was read before.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  std::vector<DirectoryEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry{std::string(name), EntryKind::Other};
    switch (e->d_type) {
      case DT_REG:
        entry.kind = EntryKind::File;
        break;
      case DT_DIR:
        entry.kind = EntryKind::Directory;
        break;
      case DT_LNK:
        entry.kind = EntryKind::Link;
        break;
      case DT_UNKNOWN:
        entry.kind = entry_kind(dir, name);
        break;
      default:
        break;
    }
    out.push_back(std::move(entry));
    errno = 0;  // readdir says an error only through errno
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(system_error(err));
  return out;
}

std::optional<std::string> read_file_in(const Directory& dir, std::string_view name, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO put in the way must not wait for a writer.
  const int raw_fd = ::openat(dir.fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw_fd < 0) return std::nullopt;
  Fd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  // A file that changed size while read is not the one looked at; it counts as different.
  char extra = 0;
  if (used != bytes.size() || ::read(fd.get(), &extra, 1) != 0) return std::nullopt;
  return bytes;
}

ReplacementBatch::~ReplacementBatch() {
  remove_pending();
  for (const Folder& f : folders_) ::close(f.fd);
}

void ReplacementBatch::remove_pending() {
  for (const Pending& p : pending_) ::unlinkat(folders_[p.folder].fd, p.temporary.c_str(), 0);
  pending_.clear();
}

std::expected<std::size_t, FileError> ReplacementBatch::folder_of(const Directory& dir) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return std::unexpected(system_error(errno));
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    struct stat known {};
    if (::fstat(folders_[i].fd, &known) == 0 && known.st_dev == st.st_dev && known.st_ino == st.st_ino) return i;
  }
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno));
  folders_.push_back(Folder{fd, dir.path(), st.st_dev});
  return folders_.size() - 1;
}

std::expected<void, BatchFailure> ReplacementBatch::add(const Directory& dir, std::string_view name,
                                                        std::string_view bytes) {
  const fs::path path = dir.path() / std::string(name);
  auto failure = [&](FileError error) { return std::unexpected(BatchFailure{path, std::move(error)}); };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      !util::is_valid_utf8(name))
    return failure(invalid_input("path has no file name: " + path.string()));
  auto folder = folder_of(dir);
  if (!folder) return failure(std::move(folder.error()));
  const std::string file_name(name);
  int existing_mode = -1;
  {
    struct stat st {};
    if (::fstatat(dir.fd(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) existing_mode = static_cast<int>(st.st_mode & 0777);
    } else if (errno != ENOENT) {
      return failure(system_error(errno));
    }
  }
  std::string temporary;
  auto raw_fd = create_temporary(folders_[*folder].fd, dir.path(), file_name, path, temporary);
  if (!raw_fd) return failure(std::move(raw_fd.error()));
  Fd fd(*raw_fd);
  auto drop = [&](FileError error) {
    fd.close();
    ::unlinkat(folders_[*folder].fd, temporary.c_str(), 0);
    return failure(std::move(error));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return drop(std::move(w.error()));
  if (existing_mode >= 0 && existing_mode != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(existing_mode)) != 0)
    return drop(system_error(errno));
  if (each_at_once_ && ::fsync(fd.get()) != 0) return drop(system_error(errno));
  if (fd.close() != 0) return drop(system_error(errno));
  if (each_at_once_) {
    const int dir_fd = folders_[*folder].fd;
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, file_name.c_str()) != 0) {
      const FileError error = system_error(errno);
      ::unlinkat(dir_fd, temporary.c_str(), 0);
      return failure(error);
    }
    ::fsync(dir_fd);
    return {};
  }
  pending_.push_back(Pending{*folder, std::move(temporary), file_name});
  return {};
}

std::expected<void, BatchFailure> ReplacementBatch::commit() {
  if (pending_.empty()) return {};
  // The new contents reach the disk before any name points at them: one flush of each
  // filesystem holding a folder of the batch.
  std::vector<dev_t> flushed;
  for (const Pending& p : pending_) {
    const Folder& f = folders_[p.folder];
    if (std::find(flushed.begin(), flushed.end(), f.device) != flushed.end()) continue;
    if (::syncfs(f.fd) != 0) {
      const int err = errno;
      const fs::path path = f.path / p.name;
      remove_pending();
      return std::unexpected(BatchFailure{path, system_error(err)});
    }
    flushed.push_back(f.device);
  }
  std::vector<bool> renamed_in(folders_.size(), false);
  std::optional<BatchFailure> failed;
  std::size_t done = 0;
  for (; done < pending_.size(); ++done) {
    const Pending& p = pending_[done];
    const Folder& f = folders_[p.folder];
    if (::renameat(f.fd, p.temporary.c_str(), f.fd, p.name.c_str()) != 0) {
      failed = BatchFailure{f.path / p.name, system_error(errno)};
      break;
    }
    renamed_in[p.folder] = true;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  remove_pending();
  // The renames reach the disk with their directories: one flush each, best effort as for a
  // single file.
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (renamed_in[i]) ::fsync(folders_[i].fd);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<void, FileError> create_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // A missing ancestor is made owner-only too: one the umask left open to others would let them
  // rename the data directory away and put one of their own in its place.
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_directory(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made it in between; anything else at the path is an error.
    if (err == EEXIST && fs::is_directory(dir, ec)) return {};
    return std::unexpected(system_error(err));
  }
  // mkdir's mode passes through the umask; the owner must keep all three rights.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(system_error(errno));
  return {};
}

std::optional<UnmakeableDirectory> unmakeable_directory(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
  fs::path above = dir.lexically_normal();
  do {
    if (!above.has_relative_path()) return std::nullopt;
    above = above.parent_path();
  } while (!fs::exists(fs::symlink_status(above.empty() ? fs::path(".") : above, ec)));
  const fs::path looked = above.empty() ? fs::path(".") : above;
  // Asked as this process, whose effective user makes the directory.
  if (::faccessat(AT_FDCWD, looked.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  const int err = errno;
  if (err != EACCES && err != EPERM && err != EROFS) return std::nullopt;
  return UnmakeableDirectory{looked, std::error_code(err, std::generic_category())};
}

std::expected<bool, FileError> create_private_file(const fs::path& path) {
  const int raw_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw_fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(system_error(errno));
  }
  Fd fd(raw_fd);
  if (::fchmod(fd.get(), 0600) != 0) {
    const FileError error = system_error(errno);
    fd.close();
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  if (fd.close() != 0) return std::unexpected(system_error(errno));
  return true;
}

std::expected<void, FileError> sync_file(const fs::path& path) {
  const int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw_fd < 0) return std::unexpected(system_error(errno));
  Fd fd(raw_fd);
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error(errno));
  return {};
}

std::expected<void, FileError> sync_directory(const fs::path& dir) {
  const int raw_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw_fd < 0) return std::unexpected(system_error(errno));
  Fd fd(raw_fd);
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error(errno));
  return {};
}

std::expected<bool, FileError> has_room_for(const fs::path& dir, std::uintmax_t bytes) {
  const fs::path probe = dir / (".velto-room." + std::to_string(::getpid()));
  const int raw_fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw_fd < 0) {
    const int err = errno;
    if (err == ENOSPC) return false;
    return std::unexpected(system_error(err));
  }
  Fd fd(raw_fd);
  const int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes));
  fd.close();
  ::unlink(probe.c_str());
  if (rc == ENOSPC) return false;
  if (rc != 0) return std::unexpected(system_error(rc));
  return true;
}

std::expected<fs::path, FileError> home_dir() {
  if (auto home = non_empty_env("HOME")) return fs::path(*home);
  if (auto profile = non_empty_env("USERPROFILE")) return fs::path(*profile);
  const char* drive = std::getenv("HOMEDRIVE");
  const char* home_path = std::getenv("HOMEPATH");
  // Joined as text: a drive such as "C:" has no meaning to POSIX path joining.
  if (drive && home_path) return fs::path(std::string(drive) + home_path);

  if (auto home = account_home(::getuid())) return *home;
  return std::unexpected(FileError{std::make_error_code(std::errc::no_such_file_or_directory),
                                   "could not determine the user home directory"});
}

std::string path_text(const fs::path& path) { return util::lossy_utf8(path.native()); }

fs::path parent_dir(const fs::path& file) {
  if (has_no_parent(file)) return {};
  return file.parent_path();
}

}  // namespace velto::platform

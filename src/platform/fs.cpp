#include "platform/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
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

std::expected<void, FileError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                     FilePermissions permissions) {
  // 1. The file to replace: a link's target, never the link itself.
  fs::path target = path;
  {
    std::error_code ec;
    const fs::file_status link_status = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(link_status)) {
      std::error_code rec;
      fs::path resolved = fs::canonical(path, rec);
      if (rec) {
        return std::unexpected(FileError{rec, path.string() +
                                                  " is a symbolic link that cannot be followed to a file (" +
                                                  rec.message() + "); it was left as it was"});
      }
      std::error_code dec;
      if (fs::is_directory(resolved, dec)) {
        return std::unexpected(invalid_input(path.string() + " is a symbolic link to a directory (" +
                                             resolved.string() + "); it was left as it was"));
      }
      target = std::move(resolved);
    }
  }

  // 2. The parent directory, created when missing. A bare relative name lives in the current directory.
  if (has_no_parent(target)) return std::unexpected(invalid_input("path has no parent directory: " + target.string()));
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(error_of(ec));
  }

  // 3. An existing file lends its permission bits; a missing one is fine.
  std::optional<mode_t> existing_mode;
  {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      existing_mode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
      return std::unexpected(system_error(errno));
    }
  }

  // 4. A name to build the temporary name from.
  if (has_no_file_name(target) || !util::is_valid_utf8(target.filename().native())) {
    return std::unexpected(invalid_input("path has no file name: " + target.string()));
  }
  const std::string file_name = target.filename().native();

  // 5. A temporary file beside the target, created only when absent, owner-only from the start.
  const std::string pid = std::to_string(::getpid());
  fs::path temporary;
  int raw_fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::uint64_t n = g_temporary_counter.fetch_add(1);
    temporary = parent / temporary_name(file_name, pid, n);
    raw_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw_fd >= 0) break;
    if (errno == EEXIST) continue;
    return std::unexpected(system_error(errno));
  }
  if (raw_fd < 0) {
    return std::unexpected(
        FileError{std::make_error_code(std::errc::file_exists), "exhausted temporary names beside " + target.string()});
  }
  Fd fd(raw_fd);

  auto discard = [&](FileError error) -> std::expected<void, FileError> {
    if (fd.get() >= 0) fd.close();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };

  // 6. Content, permissions and a flush to the disk.
  if (auto w = write_all(fd.get(), bytes); !w) return discard(std::move(w.error()));
  if (permissions == FilePermissions::KeepExisting && existing_mode && *existing_mode != 0600) {
    if (::fchmod(fd.get(), *existing_mode) != 0) return discard(system_error(errno));
  }
  if (::fsync(fd.get()) != 0) return discard(system_error(errno));
  if (fd.close() != 0) return discard(system_error(errno));

  // 7. The replace, atomic for every reader.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(system_error(errno));

  // 8. The rename itself reaches the disk only with its directory; best effort.
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::size_t remove_abandoned_temporaries(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto temporary = read_temporary_name(name);
    if (!temporary || !ours(temporary->file_name)) continue;
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    // Its writer still runs (or its pid was taken by another process): it may yet rename it.
    if (process_exists(temporary->pid)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec) && !rec) ++removed;
  }
  return removed;
}

std::size_t remove_abandoned_temporaries_of(const fs::path& file) {
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(file, ec)) && !ec) {
    target = fs::canonical(file, ec);
    if (ec) return 0;
  }
  if (has_no_parent(target) || has_no_file_name(target)) return 0;
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string file_name = target.filename().native();
  return remove_abandoned_temporaries(parent, [&](std::string_view name) { return name == file_name; });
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

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc == 0 && result && result->pw_dir && *result->pw_dir) return fs::path(result->pw_dir);
  return std::unexpected(FileError{std::make_error_code(std::errc::no_such_file_or_directory),
                                   "could not determine the user home directory"});
}

std::string path_text(const fs::path& path) { return util::lossy_utf8(path.native()); }

fs::path parent_dir(const fs::path& file) {
  if (has_no_parent(file)) return {};
  return file.parent_path();
}

}  // namespace velto::platform

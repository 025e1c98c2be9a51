/*
 * Writes and creates files with owner-only mode, handing back errno on failure, and parses and
 * probes process ids.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

namespace velto::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW fails the open when the path's last component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const std::error_code error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    // A write may be short: 4 of 10 bytes taken leaves 6, from offset 4.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> create_exclusive_file(const std::filesystem::path& path) {
  // O_EXCL fails with EEXIST if the name is taken, so one of several racing callers wins.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  ::close(fd);
  return {};
}

std::optional<std::uint32_t> read_process_id(std::string_view digits) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // "12a" stops before the end and 4294967296 overflows; both give nullopt.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return pid;
}

bool process_exists(std::uint32_t pid) {
  // kill takes 0 and negatives as groups; 4294967295 would become -1.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 only probes; EPERM means the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace velto::platform

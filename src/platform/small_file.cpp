#include "platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/process.hpp"

namespace velto::platform {
namespace {

std::unexpected<SmallFileError> failure(int error) {
  return std::unexpected(SmallFileError{error == ENOENT, std::system_category().message(error)});
}

std::unexpected<SmallFileError> too_large(std::size_t max_bytes) {
  return std::unexpected(SmallFileError{false, "larger than " + std::to_string(max_bytes) + " bytes"});
}

}  // namespace

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError{false, "not a regular file"});
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return too_large(max_bytes);

  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    bytes.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (bytes.size() > max_bytes) return too_large(max_bytes);
  }
  return bytes;
}

}  // namespace velto::platform

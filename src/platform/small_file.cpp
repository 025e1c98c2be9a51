#include "platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/process.hpp"

namespace velto::platform {
namespace {

std::unexpected<SmallFileError> failure(int error) {
  // A missing file is the common case (a project without a configuration file, a state file not
  // yet written), and its reason is spelled here: looking the message up would first map in the
  // system's table of messages, which a hook would pay for on every prompt.
  if (error == ENOENT) return std::unexpected(SmallFileError{true, "No such file or directory", error});
  return std::unexpected(SmallFileError{false, std::system_category().message(error), error});
}

std::unexpected<SmallFileError> too_large(std::size_t max_bytes) {
  return std::unexpected(SmallFileError{false, "larger than " + std::to_string(max_bytes) + " bytes", 0, true});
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

  // Read straight into the text, sized from fstat with a byte to spare to see the end; the file
  // may have grown since.
  std::string bytes(std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > max_bytes) return too_large(max_bytes);
      const std::size_t limit = max_bytes == kAnySize ? kAnySize : max_bytes + 1;
      bytes.resize(used > limit / 2 ? limit : std::max<std::size_t>(used * 2, 4096));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return too_large(max_bytes);
  bytes.resize(used);
  return bytes;
}

}  // namespace velto::platform

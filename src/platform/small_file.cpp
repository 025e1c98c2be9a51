#include "platform/small_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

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

struct OpenFile {
  Fd fd;
  std::size_t size = 0;
};

// The regular file at `path` opened for reading, when it is one of at most `max_bytes`.
std::expected<OpenFile, SmallFileError> open_regular(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError{false, "not a regular file"});
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return too_large(max_bytes);
  return OpenFile{std::move(fd), static_cast<std::size_t>(st.st_size)};
}

std::expected<std::string, SmallFileError> read_to_end(const Fd& fd, std::size_t size, std::size_t max_bytes) {
  // Read straight into the text, sized from fstat with a byte to spare to see the end; the file
  // may have grown since.
  std::string bytes(std::min(size, max_bytes) + 1, '\0');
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

}  // namespace

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular(path, max_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_to_end(opened->fd, opened->size, max_bytes);
}

std::expected<std::string, SmallFileError> read_open_file(const Fd& fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  return read_to_end(fd, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), max_bytes);
}

namespace {

// An unnamed file in `dir` that only this process can reach, mode 0600.
int unnamed_file(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A filesystem without unnamed files: a named one, removed at once.
  std::string name = (dir / ".velto-snapshot.XXXXXX").string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

// Copies `from` to its end into `to`, at most `limit` bytes and one more to see that there are
// more; the number copied, or the error number.
std::expected<std::size_t, int> copy_to_end(int from, int to, std::size_t limit) {
  const std::size_t cap = limit == kAnySize ? kAnySize : limit + 1;
  std::size_t copied = 0;
  bool in_kernel = true;
  std::vector<char> buffer;
  while (copied < cap) {
    const std::size_t want = std::min<std::size_t>(cap - copied, std::size_t{1} << 30);
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
      if (n > 0) {
        copied += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return copied;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(errno);
      in_kernel = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(from, buffer.data(), std::min(buffer.size(), want));
    if (n == 0) return copied;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (!write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return std::unexpected(errno);
    copied += static_cast<std::size_t>(n);
  }
  return copied;
}

}  // namespace

std::expected<FileSnapshot, SmallFileError> FileSnapshot::take(const std::filesystem::path& path, std::size_t max_bytes,
                                                               const std::filesystem::path& scratch_dir) {
  auto source = open_regular(path, max_bytes);
  if (!source) return std::unexpected(std::move(source.error()));
  FileSnapshot snapshot;
  snapshot.fd_ = unnamed_file(scratch_dir);
  if (snapshot.fd_ < 0) return failure(errno);
  auto copied = copy_to_end(source->fd.get(), snapshot.fd_, max_bytes);
  if (!copied) return failure(copied.error());
  if (*copied > max_bytes) return too_large(max_bytes);
  snapshot.size_ = *copied;
  if (snapshot.size_ == 0) return snapshot;
  void* mapped = ::mmap(nullptr, snapshot.size_, PROT_READ, MAP_PRIVATE, snapshot.fd_, 0);
  if (mapped == MAP_FAILED) return failure(errno);
  snapshot.data_ = static_cast<const char*>(mapped);
  return snapshot;
}

FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      released_(other.released_),
      last_(other.last_) {}

FileSnapshot::~FileSnapshot() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

void FileSnapshot::release_before(std::size_t offset) {
  if (!data_) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  offset = std::min(offset, size_);
  auto drop = [&](std::size_t from, std::size_t to) {
    if (to > from) ::madvise(const_cast<char*>(data_) + from, to - from, MADV_DONTNEED);
  };
  if (offset < last_) {
    // The reading went back to an earlier part: what it read up to here is done with.
    drop(0, last_ / page * page);
    released_ = offset / page * page;
  } else {
    drop(released_, offset / page * page);
    released_ = std::max(released_, offset / page * page);
  }
  last_ = offset;
}

}  // namespace velto::platform

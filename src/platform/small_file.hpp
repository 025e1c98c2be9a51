#pragma once
// Reads of whole files: those a repository ships (its project configuration, git's pointer and
// config files), the model files and velto's own small state files. A repository or a model
// directory is outside input: such a file may be a symbolic link to a device or a FIFO, so only a
// regular file of bounded size is read.
// Read through the system directly: a C++ stream would first set up the locale, which a hook
// would pay for on every prompt.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace velto::platform {

inline constexpr std::size_t kSmallFileMaxBytes = std::size_t{1} << 20;
// For velto's own files, read whatever their size.
inline constexpr std::size_t kAnySize = SIZE_MAX;

struct SmallFileError {
  // The file does not exist.
  bool not_found = false;
  // The system's description, or why the file was refused.
  std::string reason;
  // The system's error number; 0 when the file was refused for a reason of its own.
  int error = 0;
  // The file is larger than the cap, so none of it was kept.
  bool too_large = false;
};

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes = kSmallFileMaxBytes);
// The rest of the file open as `fd`, read from where it stands, at most `max_bytes`: for a caller
// that looked at the descriptor before a byte was read.
std::expected<std::string, SmallFileError> read_open_file(const Fd& fd, std::size_t max_bytes = kSmallFileMaxBytes);

// A large file read more than once without being held: a private copy of the file as it was
// when opened, mapped read-only. Reading the file's own mapping would see whatever is written to
// it meanwhile, and end the process with SIGBUS where the file is cut short; the copy, unnamed in
// a directory of velto's own, changes for no one.
class FileSnapshot {
 public:
  // The regular file at `path`, refused as read_small_file refuses it (missing, a directory,
  // not a regular file, more than `max_bytes`); the copy is made in `scratch_dir`, which must be
  // on a disk with room for it.
  static std::expected<FileSnapshot, SmallFileError> take(const std::filesystem::path& path, std::size_t max_bytes,
                                                          const std::filesystem::path& scratch_dir);
  FileSnapshot(FileSnapshot&& other) noexcept;
  FileSnapshot& operator=(FileSnapshot&&) = delete;
  FileSnapshot(const FileSnapshot&) = delete;
  ~FileSnapshot();

  std::string_view bytes() const { return {data_, size_}; }
  // Gives back to the system the memory of the pages wholly before `offset`, so that reading a
  // large file from start to end holds little of it at a time; a page touched again is read
  // again from the copy.
  void release_before(std::size_t offset);

 private:
  FileSnapshot() = default;
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // the pages before it are given back
  std::size_t last_ = 0;      // the offset told last
};

}  // namespace velto::platform

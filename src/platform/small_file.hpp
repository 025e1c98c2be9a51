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

}  // namespace velto::platform

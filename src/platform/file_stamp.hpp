#pragma once
// What tells a file's versions apart without reading it: a reader that keeps what it parsed looks
// at this, one system call, and reads the file again only when it differs.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velto::platform {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `path` names (a link followed); none when nothing can be looked at there.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace velto::platform

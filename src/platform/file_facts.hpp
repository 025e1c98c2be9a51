#pragma once
// What the system says of a file itself, by its name or by an open descriptor: which file it is,
// whose, and who may write it. Looking at the descriptor tells what was opened, which a second
// look by name cannot, as the name may have been given to another file in between.

#include <cstdint>
#include <filesystem>
#include <optional>

struct stat;

namespace velto::platform {

struct FileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
  std::uint64_t links = 0;
  std::uint32_t group = 0;

  bool others_may_write() const;
  bool regular() const;
  bool directory() const;
};

// The facts of what an fstat or lstat answered.
FileFacts facts_from_stat(const struct stat& st);

// The facts of what `path` names (a link followed), or the errno of the failed look.
struct FactsLook {
  std::optional<FileFacts> facts;
  int error = 0;
};
FactsLook file_facts(const std::filesystem::path& path);

// The facts of the file open as `fd`; none when the descriptor cannot be looked at.
std::optional<FileFacts> descriptor_facts(int fd);

// Closes `fd`, keeping errno as it was, for a caller that is about to set its own.
void close_descriptor(int fd);

}  // namespace velto::platform

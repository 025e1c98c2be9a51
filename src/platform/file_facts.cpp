/*
 * Turns stat results into FileFacts; the look by path and the look by descriptor share one
 * conversion, so device and inode from either can be compared.
 */
#include "platform/file_facts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velto::platform {

FileFacts facts_from_stat(const struct stat& st) {
  // The values are positional: their order must follow the fields of FileFacts, links before
  // group.
  return FileFacts{static_cast<std::uint64_t>(st.st_dev),   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint32_t>(st.st_uid),   static_cast<std::uint32_t>(st.st_mode),
                   static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint32_t>(st.st_gid)};
}

bool FileFacts::others_may_write() const { return (mode & S_IWOTH) != 0; }

bool FileFacts::regular() const { return S_ISREG(mode); }

bool FileFacts::directory() const { return S_ISDIR(mode); }

FactsLook file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FactsLook{std::nullopt, errno};
  return FactsLook{facts_from_stat(st), 0};
}

std::optional<FileFacts> descriptor_facts(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return facts_from_stat(st);
}

void close_descriptor(int fd) {
  // close may overwrite errno, which would hide the earlier failure the caller still has to
  // report.
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace velto::platform

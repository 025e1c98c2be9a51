#pragma once
// A POSIX access list set on a file in the kernel's own binary form (the
// "system.posix_acl_access" attribute), for tests of what another user an access list names may do.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velto::testing {

// Gives the user `uid` the rights `perm` (rwx bits) on `path` beside its mode's owner, group and
// other bits; the list's mask lets them through.
inline void grant_user(const std::filesystem::path& path, std::uint32_t uid, std::uint16_t perm) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  const mode_t mode = st.st_mode;
  std::string bytes;
  auto put = [&bytes](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t p, std::uint32_t id) {
    put(tag, 2);
    put(p, 2);
    put(id, 4);
  };
  constexpr std::uint32_t kNoId = 0xffffffff;
  put(2, 4);
  entry(0x01, (mode >> 6) & 7, kNoId);
  entry(0x02, perm, uid);
  entry(0x04, (mode >> 3) & 7, kNoId);
  entry(0x10, 7, kNoId);
  entry(0x20, mode & 7, kNoId);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0) << path;
}

}  // namespace velto::testing

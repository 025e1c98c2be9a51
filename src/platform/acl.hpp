#pragma once
// The POSIX access list of a file, as Linux keeps it in the "system.posix_acl_access" extended
// attribute: the entries that give users or groups other than the owner and its group a say.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velto::platform {

// One named-user or named-group entry, its permissions already cut down by the list's mask.
struct AclGrant {
  bool group = false;
  std::uint32_t id = 0;
  // The rwx bits: 4 read, 2 write, 1 execute.
  std::uint16_t perm = 0;
};

inline constexpr std::uint16_t kAclRead = 4;
inline constexpr std::uint16_t kAclWrite = 2;

// The grants of the attribute's bytes; none when they are not a list this format describes.
std::optional<std::vector<AclGrant>> parse_access_list(std::string_view bytes);

// The grants of `path`'s access list (links followed): empty when it has none or the filesystem
// keeps none; none when the list cannot be read or understood.
std::optional<std::vector<AclGrant>> access_list_grants(const std::filesystem::path& path);
// The same for the file open as `fd` (opened to read or write it: an O_PATH descriptor has none).
std::optional<std::vector<AclGrant>> access_list_grants(int fd);

}  // namespace velto::platform

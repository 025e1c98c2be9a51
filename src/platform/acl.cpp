/*
 * Fetches a file's access list as raw bytes and decodes the entries for named users and groups.
 * Both forms of access_list_grants hand their system call to grants_read_by, which finds a large
 * enough buffer and passes the bytes to parse_access_list. An empty vector means there are no such
 * entries, while nullopt means the answer is unknown, so a caller must keep the two apart.
 */
#include "platform/acl.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace velto::platform {

namespace {

constexpr const char* kAccessAttribute = "system.posix_acl_access";
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;

constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;

// The attribute is little-endian whatever the machine.
std::uint32_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // Lowest byte first, so 02 01 reads as 0x0102. The cast through unsigned char keeps a byte of
  // 0x80 or more from spreading its sign into the higher bits.
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

}  // namespace

std::optional<std::vector<AclGrant>> parse_access_list(std::string_view bytes) {
  // 28 bytes are a header and three entries; 30 leave a remainder and are refused. This also keeps
  // the reads below inside the bytes.
  if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0) return std::nullopt;
  if (read_le(bytes, 0, 4) != kVersion) return std::nullopt;
  std::vector<AclGrant> grants;
  // Without a mask the named entries count in full; the kernel insists on one beside them.
  std::uint16_t mask = 7;
  for (std::size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
    const auto tag = static_cast<std::uint16_t>(read_le(bytes, at, 2));
    const auto perm = static_cast<std::uint16_t>(read_le(bytes, at + 2, 2) & 7);
    const std::uint32_t id = read_le(bytes, at + 4, 4);
    if (tag == kMask) mask = perm;
    if (tag == kUser || tag == kGroup) grants.push_back(AclGrant{tag == kGroup, id, perm});
  }
  // Applied after the loop because the mask may follow the entries it limits: perm 6 under mask 4
  // becomes 4.
  for (AclGrant& grant : grants) grant.perm &= mask;
  return grants;
}

namespace {

// The grants of the attribute `get(buffer, size)` reads (getxattr's or fgetxattr's answer).
template <class Get>
std::optional<std::vector<AclGrant>> grants_read_by(Get get) {
  std::string bytes(256, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = get(bytes.data(), bytes.size());
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      return parse_access_list(bytes);
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclGrant>{};
    if (errno != ERANGE) return std::nullopt;
    // Grown since it was sized: ask for its size and try again.
    const ssize_t needed = get(nullptr, 0);
    if (needed < 0) return errno == ENODATA ? std::optional(std::vector<AclGrant>{}) : std::nullopt;
    // The 64 spare bytes leave room for eight more entries if the list grows again before the next
    // attempt.
    bytes.assign(static_cast<std::size_t>(needed) + 64, '\0');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<AclGrant>> access_list_grants(const std::filesystem::path& path) {
  return grants_read_by(
      [&path](char* buffer, std::size_t size) { return ::getxattr(path.c_str(), kAccessAttribute, buffer, size); });
}

std::optional<std::vector<AclGrant>> access_list_grants(int fd) {
  return grants_read_by(
      [fd](char* buffer, std::size_t size) { return ::fgetxattr(fd, kAccessAttribute, buffer, size); });
}

}  // namespace velto::platform

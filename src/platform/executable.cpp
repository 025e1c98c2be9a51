/*
 * Reads the link Linux keeps at /proc/self/exe, so without /proc mounted there is no answer.
 */
#include "platform/executable.hpp"

#include <system_error>

namespace velto::platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace velto::platform

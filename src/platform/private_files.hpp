#pragma once
// Files only the owner may read: the hooks keep prompts' matches and sub-agent output beside
// the store, which must not be readable by other local users whatever the umask.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velto::platform {

// Writes the whole file, created with mode 0600 or truncated; a symbolic link at the path is
// refused rather than followed.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file that must not exist yet (an exclusive lock), mode 0600.
std::expected<void, std::error_code> create_exclusive_file(const std::filesystem::path& path);

// True while a process of that id exists (also one of another user).
bool process_exists(std::uint32_t pid);

}  // namespace velto::platform

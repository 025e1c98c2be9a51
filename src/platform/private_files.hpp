#pragma once
// Files only the owner may read: the hooks keep prompts' matches and sub-agent output beside
// the store, which must not be readable by other local users whatever the umask.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// The process id written in `digits` (decimal digits and nothing else, within 32 bits), as the
// names of files that record their writer carry it; none for any other text.
std::optional<std::uint32_t> read_process_id(std::string_view digits);

}  // namespace velto::platform

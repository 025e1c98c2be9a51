#pragma once
// What the hooks leave under "hooks" beside the store, told apart from anything else there by its
// name and its content, so that an uninstall takes the hooks' own files and nothing of the user's.

#include <filesystem>
#include <string_view>

namespace velto::hooks {

// `relative` is the path of a regular file under the hooks directory ("x.nudge",
// "spool/….json", "spool/rejected/….json"), `text` what it holds: whether a hook wrote it.
bool is_own_hook_file(const std::filesystem::path& relative, std::string_view text);

// The directories the hooks make under the hooks directory: "spool" and "spool/rejected".
bool is_own_hook_directory(const std::filesystem::path& relative);

}  // namespace velto::hooks

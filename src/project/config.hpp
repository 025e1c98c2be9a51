#pragma once
// The project configuration file `.velto/config.json`, which names a repository's project.

#include <filesystem>
#include <optional>
#include <string_view>

#include "project/detection.hpp"

namespace velto::project {

// Nothing when `<directory>/.velto/config.json` does not exist; otherwise the project it
// names, or an invalid-configuration detection with the reason.
std::optional<ProjectDetection> read_project_config(const std::filesystem::path& directory);
ProjectDetection invalid_config_detection(const std::filesystem::path& directory, std::string_view reason);
// The nearest file between `directory` and `root` (only `directory` itself without a root),
// then a linked worktree's main repository file.
std::optional<ProjectDetection> project_from_config_file(const std::filesystem::path& directory,
                                                         const std::optional<std::filesystem::path>& root);

}  // namespace velto::project

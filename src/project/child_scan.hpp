#pragma once
// The git repositories directly below a directory that is not itself inside one.

#include <chrono>
#include <filesystem>
#include <vector>

#include "project/detection.hpp"

namespace velto::project {

inline constexpr std::size_t kChildScanMaxDirectories = 200;

struct ChildRepositoryScan {
  std::vector<std::filesystem::path> repositories;
  bool timed_out = false;
};

// Direct children only, by byte order of name; the budget starts after the listing.
ChildRepositoryScan scan_child_repositories(const std::filesystem::path& directory, std::chrono::milliseconds budget);
ProjectDetection choose_child_repository(const std::filesystem::path& directory, const ChildRepositoryScan& scan);

}  // namespace velto::project

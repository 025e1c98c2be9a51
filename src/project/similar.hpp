#pragma once
// Project names that look alike, and whether a stored directory text names a given path.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::project {

struct SimilarProjectName {
  std::string name;
  // "case-insensitive", "substring" or "levenshtein".
  std::string reason;
  std::size_t distance = 0;

  bool operator==(const SimilarProjectName&) const = default;
};

std::vector<SimilarProjectName> similar_project_names(std::string_view name, const std::vector<std::string>& known,
                                                      std::size_t max_distance);

// Trimmed, trailing separators removed, "\" as "/", lower-cased.
std::string directory_comparison_key(std::string_view text);

// True when the stored text and the path name one directory. Texts in Windows form (a drive
// letter or backslashes) compare without regard to case; POSIX paths compare exactly, since
// /home/u/Repo and /home/u/repo are two directories.
bool same_directory(std::string_view stored, const std::filesystem::path& path);

// The text itself when it is absolute ("/", "\" or a drive and separator), else empty.
std::string absolute_path_or_none(std::string_view text);

}  // namespace velto::project

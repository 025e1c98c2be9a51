#pragma once
// Which project a directory belongs to, and how that was found. Detection never fails:
// every outcome is a ProjectDetection, and an empty `project` means no project.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/git.hpp"
#include "rules/project_name.hpp"

namespace velto::project {

inline constexpr std::string_view kSourceConfig = "config";
inline constexpr std::string_view kSourceGitRemote = "git_remote";
inline constexpr std::string_view kSourceGitRoot = "git_root";
inline constexpr std::string_view kSourceGitChild = "git_child";
inline constexpr std::string_view kSourceAmbiguous = "ambiguous";
inline constexpr std::string_view kSourceDirBasename = "dir_basename";
inline constexpr std::string_view kSourceUnavailable = "unavailable";

inline constexpr std::string_view kNoteDirectoryGone =
    "this directory no longer exists, so this project name is a guess from its name";
inline constexpr std::string_view kNoteRepositoryUnreadable =
    "the repository behind this directory could not be read, so this project name is a guess from the directory name";
inline constexpr std::string_view kNoteScanIncomplete =
    "the scan for repositories here ran out of time, so this project name is a guess from the directory name and the "
    "directory may in fact hold several";
inline constexpr std::string_view kNoteListIncomplete =
    "the scan for repositories here ran out of time, so this list may be missing some";
inline constexpr std::string_view kNoteAutoPromotedPrefix = "auto-promoted child repository: ";
inline constexpr std::string_view kHintAmbiguous = "ambiguous project: multiple git repositories found in cwd";
inline constexpr std::string_view kHintNoCurrentDirectory = "failed to resolve current directory: ";

inline constexpr std::chrono::milliseconds kChildScanBudget{200};

struct ProjectDetection {
  rules::ProjectName project;
  std::string source;
  std::string path;
  std::vector<std::string> candidates;
  std::optional<std::string> note;
  std::optional<std::string> error_hint;

  bool operator==(const ProjectDetection&) const = default;
};

// The time limits of one detection; tests shorten them.
struct DetectionLimits {
  std::chrono::milliseconds child_scan_budget = kChildScanBudget;
  std::chrono::milliseconds git = kGitAnswerLimit;
};

// The detection chain for a directory; an empty path stands for ".".
ProjectDetection detect_project(const std::filesystem::path& directory, const DetectionLimits& limits = {});
// The chain on the process's working directory.
ProjectDetection detect_current_project(const DetectionLimits& limits = {});
// A copy of the process's own detection, computed once on first use.
ProjectDetection current_project();

ProjectDetection make_project_detection(std::string_view raw_name, std::string_view source,
                                        const std::filesystem::path& path);
// The canonical project name, or "unknown" when it is empty.
rules::ProjectName project_name_from(std::string_view text);
// The final component as text, or "unknown" for a root, a path ending in "..", or an empty one.
std::string basename_or_unknown(const std::filesystem::path& path);
ProjectDetection project_from_dir_basename(const std::filesystem::path& directory, std::string_view note);
// The note when it is one of the four guess notes.
std::optional<std::string> detection_guess_note(const ProjectDetection& detection);

// Absolute, canonical when it exists, without the extended-length prefix.
std::filesystem::path normalize_directory_path(const std::filesystem::path& path);
std::string strip_verbatim_prefix(std::string_view path);
// The path as text, invalid bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velto::project

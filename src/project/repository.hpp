#pragma once
// Facts about the git repository around a directory, read from the repository's own files
// wherever they can answer; git runs only where they cannot.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project/git.hpp"

namespace velto::project {

struct GitDirLookup {
  enum class Kind {
    // Taken as found: <root>/.git, or a `.git` file's target without a commondir file.
    Plain,
    // Reached through the worktree layout, normalised.
    Resolved,
    // git's environment variables are set, or the `.git` file points nowhere usable.
    None,
  };
  Kind kind = Kind::None;
  std::filesystem::path dir;
};

struct OriginLookup {
  enum class Kind { Url, NoOrigin, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string url;
};

struct RemoteProject {
  enum class Kind { Name, NoOrigin, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string name;
};

// The root of the repository that holds `directory` (already normalised), normalised.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& directory,
                                                   std::chrono::milliseconds git_limit = kGitAnswerLimit);
GitDirLookup resolve_git_dir(const std::filesystem::path& root);
OriginLookup read_origin_url(const std::filesystem::path& root);
RemoteProject project_from_git_remote(const std::filesystem::path& root,
                                      std::chrono::milliseconds git_limit = kGitAnswerLimit);
// The raw repository name in a remote URL, e.g. "tools" for "host:group/tools.git".
std::optional<std::string> repository_name_from_url(std::string_view url);
// The raw name of a repository without an origin remote (a worktree takes its main repository's).
std::string project_from_git_root(const std::filesystem::path& root);

// True when git's own environment variables redirect it (GIT_DIR or GIT_WORK_TREE set).
bool git_environment_redirected();

}  // namespace velto::project

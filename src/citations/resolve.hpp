#pragma once
// Whether the paths and commits memories cite still resolve in the repository.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/git.hpp"

namespace velto::citations {

struct CitedMemory {
  std::int64_t id = 0;
  std::vector<std::string> commits;
  std::vector<std::string> paths;
};

enum class CitedPathState { Resolves, Stale, NotAPath, Unreadable };

struct CitationReport {
  std::vector<std::int64_t> stale_memory_ids;
  std::optional<std::string> ignore_rules_error;
  std::optional<std::string> tracked_files_error;
  std::size_t memories_read = 0;
  std::size_t commits_cited = 0;
  std::size_t commits_missing = 0;
  std::size_t paths_cited = 0;
  std::size_t paths_stale = 0;
  std::size_t paths_unreadable = 0;
  std::size_t paths_ignored = 0;
};

using MemoryText = std::pair<std::int64_t, std::string>;

// Judges every citation of the memories against the repository: at most one git run per
// kind of question, each skipped when there is nothing to ask. Fails only when the commit
// query fails.
std::expected<CitationReport, std::string> find_stale_citations(
    const std::filesystem::path& root, const std::vector<MemoryText>& memories,
    std::chrono::milliseconds git_limit = project::kGitBatchLimit);

CitedPathState classify_cited_path(const std::filesystem::path& root, std::string_view cited,
                                   const std::set<std::string>* tracked_names);
// For each name in order, whether git holds it.
std::expected<std::vector<bool>, std::string> resolve_commits(
    const std::filesystem::path& root, const std::vector<std::string>& names,
    std::chrono::milliseconds git_limit = project::kGitBatchLimit);
std::expected<std::vector<bool>, std::string> parse_commit_answers(std::string_view answer, std::size_t asked);
std::expected<std::set<std::string>, std::string> list_ignored_paths(
    const std::filesystem::path& root, const std::vector<std::string>& paths,
    std::chrono::milliseconds git_limit = project::kGitBatchLimit);
// The file names (last components) of every tracked file.
std::expected<std::set<std::string>, std::string> list_tracked_file_names(
    const std::filesystem::path& root, std::chrono::milliseconds git_limit = project::kGitBatchLimit);
// Ids of the memories citing a missing commit or a stale path, ascending, each once.
std::vector<std::int64_t> stale_memory_ids(const std::vector<CitedMemory>& memories,
                                           const std::set<std::string>& missing_commits,
                                           const std::map<std::string, CitedPathState>& path_states);

}  // namespace velto::citations

#pragma once
// Citations in memories: the repository paths and commits a memory names, whether they
// still resolve, and the doctor's stale-citation check built on that.

#include <array>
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

#include "project/detection.hpp"
#include "project/git.hpp"

namespace velto::store {
class Db;
}

namespace velto::citations {

inline constexpr std::array<std::string_view, 36> SOURCE_EXTENSIONS = {
    "rs",  "ts",  "tsx", "js",  "jsx", "mjs", "cjs",  "py",   "go",   "java", "kt",   "kts",
    "swift", "c", "h",   "cc",  "cpp", "hpp", "cs",   "rb",   "php",  "sh",   "ps1",  "sql",
    "md",  "toml", "json", "yml", "yaml", "lock", "html", "css", "scss", "vue", "svelte", "gradle"};

// Paths written between inline backticks, outside fenced blocks, normalised; each once.
std::vector<std::string> extract_cited_paths(std::string_view text);
// Full 40-digit commit names anywhere, and marked short ones; each once.
std::vector<std::string> extract_cited_commits(std::string_view text);
// The last component's extension is one of SOURCE_EXTENSIONS (ASCII case ignored).
bool has_source_extension(std::string_view path);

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
    std::chrono::milliseconds git_limit = project::GIT_BATCH_LIMIT);

CitedPathState classify_cited_path(const std::filesystem::path& root, std::string_view cited,
                                   const std::set<std::string>* tracked_names);
// For each name in order, whether git holds it.
std::expected<std::vector<bool>, std::string> resolve_commits(const std::filesystem::path& root,
                                                              const std::vector<std::string>& names,
                                                              std::chrono::milliseconds git_limit =
                                                                  project::GIT_BATCH_LIMIT);
std::expected<std::vector<bool>, std::string> parse_commit_answers(std::string_view answer, std::size_t asked);
std::expected<std::set<std::string>, std::string> list_ignored_paths(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& paths,
                                                                     std::chrono::milliseconds git_limit =
                                                                         project::GIT_BATCH_LIMIT);
// The file names (last components) of every tracked file.
std::expected<std::set<std::string>, std::string> list_tracked_file_names(
    const std::filesystem::path& root, std::chrono::milliseconds git_limit = project::GIT_BATCH_LIMIT);
// Ids of the memories citing a missing commit or a stale path, ascending, each once.
std::vector<std::int64_t> stale_memory_ids(const std::vector<CitedMemory>& memories,
                                           const std::set<std::string>& missing_commits,
                                           const std::map<std::string, CitedPathState>& path_states);

// The doctor's stale-citation check, as a plain value the doctor turns into its own check.
inline constexpr std::string_view STALE_CITATIONS_CODE = "stale_citations";

enum class CheckSeverity { Error, Warning, Info };

struct CitationCheck {
  std::string code{STALE_CITATIONS_CODE};
  bool ok = false;
  std::optional<std::string> detail;
  CheckSeverity severity = CheckSeverity::Warning;

  bool operator==(const CitationCheck&) const = default;
};

struct CitationCheckContext {
  std::filesystem::path directory;
  // A project the caller asks for; absent means the directory's own.
  std::optional<std::string> project;
};

// Time limits of one check; tests shorten them.
struct CitationCheckLimits {
  project::DetectionLimits detection;
  std::chrono::milliseconds git = project::GIT_BATCH_LIMIT;
};

// "stale citations could not be checked: <reason>", a warning.
CitationCheck citation_check_unavailable(std::string_view reason);
// Reads the project's live memories of scope 'project' and judges their citations. Never
// writes anything.
CitationCheck check_stale_citations(store::Db& db, const CitationCheckContext& context,
                                    const CitationCheckLimits& limits = {});
std::string describe_citation_check(const CitationReport& report, std::string_view project);

}  // namespace velto::citations

#pragma once
// Projects: the project condition of the paged listings, the checks of an explicit
// project, the project list and statistics, pruning what is left of a project, deleting a
// whole project, merging project names into one and moving a directory's sessions to
// another project. A project has no table of its own: it is the project text of the
// sessions, memories and prompts that carry it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

// The project column a listing narrows, under the alias its query gives the table.
enum class ProjectColumn { Plain, ObservationAlias, PromptAlias, SessionAlias };

struct ProjectFilter {
  // Empty, or " AND <column> IN (?, …)".
  std::string sql;
  // One canonical name per "?", in order.
  std::vector<std::string> values;
};

// The canonical names (empty ones dropped, duplicates kept) as an IN condition.
ProjectFilter project_filter_sql(std::span<const std::string> names, ProjectColumn column);

struct ProjectStats {
  std::string name;  // as stored
  std::int64_t observation_count = 0;  // live memories
  std::int64_t session_count = 0;
  std::int64_t prompt_count = 0;
  // The latest live memory, session end (start when open) or prompt, "%Y-%m-%d %H:%M:%S".
  std::optional<std::string> last_activity;
  // Distinct non-empty session directories, ascending; only list_projects fills them.
  std::vector<std::string> directories;

  bool operator==(const ProjectStats&) const = default;
};
// The name the store's health report uses for one project of the list.
using ProjectEntry = ProjectStats;

struct ProjectStatsPage {
  std::vector<ProjectStats> projects;
  std::uint64_t omitted = 0;  // names beyond the limit

  bool operator==(const ProjectStatsPage&) const = default;
};

// Whether a declared session, a live memory or a prompt carries the name.
std::expected<bool, store::StoreError> project_is_declared(store::Store& store, std::string_view name);

// The distinct non-empty projects of live memories, ascending.
std::expected<std::vector<std::string>, store::StoreError> known_projects(store::Store& store);

// Empties the per-project entries into a list in ascending name order.
std::vector<ProjectEntry> collect_project_entries(std::map<std::string, ProjectEntry>&& entries);

// Every project, most live memories first, ties by name.
std::expected<std::vector<ProjectStats>, store::StoreError> list_projects(store::Store& store);

// The first `limit` names exactly as given (no normalisation), in the given order.
std::expected<ProjectStatsPage, store::StoreError> project_stats(store::Store& store,
                                                                 std::span<const std::string> names,
                                                                 std::uint64_t limit);

// Why the project may not be pruned, or nothing when it may.
std::expected<std::optional<std::string>, store::StoreError> validate_project_name(store::Store& store,
                                                                                   std::string_view name);

struct ProjectPrune {
  std::string project;
  std::uint64_t sessions_deleted = 0;
  std::uint64_t prompts_deleted = 0;

  bool operator==(const ProjectPrune&) const = default;
};

// Removes the prompts of a project without memories and then its sessions left empty.
std::expected<ProjectPrune, store::StoreError> prune_project(store::Store& store, std::string_view name);

}  // namespace velto::memory

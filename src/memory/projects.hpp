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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Db;
class Store;
}  // namespace velto::store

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

using ProjectStats = store::ProjectEntry;
using ProjectEntry = store::ProjectEntry;

struct ProjectStatsPage {
  std::vector<ProjectStats> projects;
  std::uint64_t omitted = 0;  // names beyond the limit

  bool operator==(const ProjectStatsPage&) const = default;
};

// Whether a declared session, a live memory or a prompt carries the name.
std::expected<bool, store::StoreError> project_is_declared(store::Store& store, const rules::ProjectName& name);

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

struct ProjectDeletion {
  std::string project;
  std::uint64_t observations_deleted = 0;
  std::uint64_t prompts_deleted = 0;
  std::uint64_t sessions_deleted = 0;
  std::uint64_t sessions_kept = 0;
  bool hard_delete = false;

  bool operator==(const ProjectDeletion&) const = default;
};

// Removes a whole project (exact name): its memories softly or for good, its prompts for
// good and, on a hard deletion, its sessions left empty. ProjectNotFound when the project
// has neither sessions nor memories.
std::expected<ProjectDeletion, store::StoreError> delete_project(store::Store& store, std::string_view name, bool hard);

struct MergeOutcome {
  std::string canonical;
  // The canonical source names that moved at least one row, in the order given.
  std::vector<std::string> sources_merged;
  std::uint64_t observations_updated = 0;
  std::uint64_t sessions_updated = 0;
  std::uint64_t prompts_updated = 0;
  // (topic key, scope) pairs held by more than one live memory of the canonical project.
  std::int64_t topic_key_collisions = 0;
  // The canonical name was enrolled by this call because a merged name was.
  bool enrolment_moved = false;
  // The canonical name held no session, live memory or prompt before, and something moved.
  bool canonical_created = false;

  bool operator==(const MergeOutcome&) const = default;
};

// The rows a rename moves, by id (sessions by their text id).
struct MovedRows {
  std::set<std::int64_t> observations;
  std::set<std::string> sessions;
  std::set<std::int64_t> prompts;
};

// Adds the rows whose trimmed, lower-cased project is `name`, in the caller's transaction.
std::expected<void, store::StoreError> collect_project_rows(store::Db& db, std::string_view name, MovedRows& into);

// Journals moved rows under `project`, in the caller's transaction: memories with their
// earlier versions (a soft-deleted one as such), then sessions, then prompts, then the
// relations of the moved memories.
std::expected<void, store::StoreError> journal_moved_rows(store::Db& db, const MovedRows& rows,
                                                          std::string_view project);

// The project texts under which a source's rows are looked up: the raw text trimmed and
// lower-cased, its canonical form and, for a name of several words, the words joined by
// " ", "-" and "_"; only those whose canonical form is not `canonical`.
std::set<std::string> merge_variants(std::string_view source, std::string_view canonical);

// Joins every source name's rows into the canonical form of `to`, in one write transaction,
// with enrolment, journal and pending journal rows following the rows.
std::expected<MergeOutcome, store::StoreError> merge_projects(store::Store& store, std::span<const std::string> sources,
                                                              std::string_view to);

struct RehomeOutcome {
  MergeOutcome merge;
  // Sessions of the source opened in another directory, or in none.
  std::uint64_t sessions_left_behind = 0;

  bool operator==(const RehomeOutcome&) const = default;
};

// Moves the source project's sessions opened in `directory`, with their memories and
// prompts of the source, to the target project. The source keeps its enrolment and pending
// journal rows while anything else still carries its name.
std::expected<RehomeOutcome, store::StoreError> rehome_directory_sessions(store::Store& store,
                                                                          const rules::ProjectName& source,
                                                                          const rules::ProjectName& target,
                                                                          std::string_view directory);

}  // namespace velto::memory

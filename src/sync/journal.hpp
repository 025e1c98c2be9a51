#pragma once
// The local journal of changes to enrolled projects: the words of its rows, the one
// writer that appends a row (behind the enrolment gate of sync/enrollment.hpp), the rule
// that files a change under a project, and the "cloud" and "cloud:<project>" state rows
// it moves (sync/target.hpp).
//
// Nothing here opens, commits or rolls back a transaction: every call runs inside
// the write transaction of the operation that made the change, so a change and its
// journal rows are committed together or not at all.

#include <expected>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::sync {

// Entities of journal rows.
inline constexpr std::string_view kEntityObservation = "observation";
inline constexpr std::string_view kEntityObservationVersion = "observation_version";
inline constexpr std::string_view kEntityPrompt = "prompt";
inline constexpr std::string_view kEntitySession = "session";
inline constexpr std::string_view kEntityRelation = "relation";
inline constexpr std::string_view kEntityProjectRename = "project_rename";

inline constexpr std::string_view kOpUpsert = "upsert";
inline constexpr std::string_view kOpDelete = "delete";

inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceRemote = "remote";
// A row journaled for what a pulled rename moved: held back from the push until a pull has
// walked the new name's changes, which may show that the server holds it already.
inline constexpr std::string_view kSourceCarried = "carried";

// Every local change is queued for this target.
inline constexpr std::string_view kCloudTarget = "cloud";
// "cloud:" followed by the project, the per-project state row of a journaled change.
std::string project_target_key(std::string_view project);

// Appends one pending "local" row for the target "cloud" when `project` (already the
// resolved journal project) is enrolled or empty, and moves the "cloud" row and, for a
// non-empty project, the "cloud:<project>" row to "pending" with the new seq. Writes
// nothing, and succeeds, for a project that is not enrolled.
std::expected<void, store::StoreError> enqueue_sync_mutation(store::Db& db, std::string_view entity,
                                                             std::string_view entity_key, std::string_view op,
                                                             std::string_view payload, std::string_view project);

// The project a change is filed under: the given project normalised; else the payload's
// "project" string normalised; else, for a non-blank "session_id" string, that session's
// project as stored; else the empty text. A payload that is not JSON is a Json error,
// but it is read only when the given project normalises to nothing.
std::expected<std::string, store::StoreError> resolve_mutation_project(store::Db& db, std::string_view project,
                                                                       std::string_view payload);

}  // namespace velto::sync

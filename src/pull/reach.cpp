/*
 * Decides whether a pulled change may write to a stored row, and which project the change counts
 * under. `reaches` lets the change's own project through and leaves other names to `synced_here`;
 * errors from the store go back to the caller, never read as a no.
 */
#include "pull/reach.hpp"

#include "pull/upserts.hpp"
#include "rules/normalize.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "sync/rename.hpp"
#include "util/expected.hpp"

namespace velto::pull::detail {

using store::Db;
using store::Row;
using store::StoreError;
using store::SyncMutationRow;

// Joined as given, without normalizing: a name spelled differently makes another key, so a
// position raised under it would not be found.
std::string position_key(std::string_view target, std::string_view project) {
  std::string key(target);
  key += ':';
  key += project;
  return key;
}

const util::JsonCursor* page_tokens(const Pulled* pulled) { return pulled ? pulled->payload : nullptr; }

// The order matters: a row without a project is within reach when every project syncs, and
// otherwise is not.
std::expected<bool, StoreError> synced_here(Db& db, const std::string& project, bool every_project) {
  if (every_project) return true;
  if (project.empty()) return false;
  return sync::is_project_enrolled(db, project);
}

// A null reach sets no limit. Only the stored name is normalized here, so `reach->project` must be
// canonical already.
std::expected<bool, StoreError> reaches(Db& db, const Reach* reach, std::string_view stored_project) {
  if (reach == nullptr) return true;
  const std::string project = rules::normalize_project_name(stored_project);
  if (project == reach->project) return true;
  return synced_here(db, project, reach->every_project);
}

std::expected<bool, StoreError> holds(Db& db, std::string_view sql, std::string_view id) {
  return store::query_required_row(db, sql, {id}, [](const Row& r) { return r.flag(0); });
}

// A payload that cannot be unwrapped is an error even when the change names its own project.
std::expected<std::string, StoreError> change_project(Db& db, const SyncMutationRow& change, bool as_filed) {
  std::string payload;
  VELTO_TRY(payload, unwrap_sync_payload(change.payload));
  std::string project;
  VELTO_TRY(project, sync::resolve_mutation_project(db, change.project, payload));
  // Filed under a name renamed here: the change belongs to the new name now.
  if (as_filed) return rules::normalize_project_name(project);
  return sync::current_project_name(db, rules::normalize_project_name(project));
}

}  // namespace velto::pull::detail

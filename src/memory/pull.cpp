/*
 * Applies one change pulled from a sync target to the local database and reports whether it was
 * applied, skipped, parked or already done. apply_pulled_change compares the change's sequence
 * number with the target's stored watermark, passes it to apply_in_scope, and raises the watermark
 * in the same write transaction, so data and progress commit together. apply_in_scope settles
 * which project the change belongs to and runs route inside a savepoint; route decodes the payload
 * by entity and calls the matching delete or upsert. A Reach pointer travels down to the row
 * checks, and null lifts those limits. Changes for a target must arrive in rising sequence order,
 * because one at or below the watermark is not looked at again.
 */
#include "memory/pull.hpp"

#include <set>

#include "memory/deferred.hpp"
#include "memory/delete.hpp"
#include "memory/review.hpp"
#include "memory/savepoint.hpp"
#include "memory/upserts.hpp"
#include "platform/log.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "sync/journal.hpp"
#include "sync/push_queue.hpp"
#include "sync/rename.hpp"
#include "sync/target.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::memory {

using store::Db;
using store::Row;
using store::StoreError;
using store::SyncMutationRow;

namespace {

constexpr std::string_view kLogTarget = "velto::sync::pull";

// OR IGNORE leaves an existing target row alone, so its watermark survives; only a target not seen
// before gets a new row.
constexpr std::string_view kEnsureTarget =
    "INSERT OR IGNORE INTO sync_state (target_key, lifecycle, updated_at) VALUES (?1, 'idle', datetime('now'))";
constexpr std::string_view kWatermark = "SELECT last_pulled_seq FROM sync_state WHERE target_key = ?1";
constexpr std::string_view kRaiseWatermark =
    "UPDATE sync_state SET last_pulled_seq = ?2, lifecycle = 'pulling', updated_at = datetime('now') "
    "WHERE target_key = ?1";
// One row per sync_id: a first failure is stored with retry_count 1, and a second under the same
// key replaces payload and error and makes it 2. first_seen_at is absent from the update, so it
// keeps the time of the first failure.
constexpr std::string_view kParkDead =
    "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status, retry_count, last_error, "
    "last_attempted_at, first_seen_at) VALUES (?1, ?2, ?3, 'dead', 1, ?4, datetime('now'), datetime('now')) "
    "ON CONFLICT(sync_id) DO UPDATE SET entity = excluded.entity, payload = excluded.payload, apply_status = 'dead', "
    "retry_count = sync_deferred_mutations.retry_count + 1, last_error = excluded.last_error, "
    "last_attempted_at = datetime('now')";

// The third column falls back to the session's project when the memory's own is NULL or '', so an
// own project of '' in a session of 'alpha' gives 'alpha'. The LEFT JOIN keeps a memory whose
// session row is absent. Soft-deleted rows are found too, and the highest id wins if several share
// the sync id.
constexpr std::string_view kMemoryOfSyncId =
    "SELECT o.id, o.project, coalesce(nullif(o.project, ''), s.project, '') FROM observations o "
    "LEFT JOIN sessions s ON s.id = o.session_id WHERE o.sync_id = ?1 ORDER BY o.id DESC LIMIT 1";
constexpr std::string_view kSoftDeleteMemory = "UPDATE observations SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kHardDeleteMemory = "DELETE FROM observations WHERE id = ?1";

// Returns each distinct project among the prompts with this sync id, because kDeletePrompts
// removes all of those rows at once.
constexpr std::string_view kPromptProjects =
    "SELECT DISTINCT coalesce(nullif(p.project, ''), s.project, '') FROM prompts p "
    "LEFT JOIN sessions s ON s.id = p.session_id WHERE p.sync_id = ?1";
constexpr std::string_view kDeletePrompts = "DELETE FROM prompts WHERE sync_id = ?1";
constexpr std::string_view kPromptTombstone =
    "INSERT INTO prompt_deletions (sync_id, session_id, project, deleted_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(sync_id) DO UPDATE SET session_id = excluded.session_id, project = excluded.project, "
    "deleted_at = excluded.deleted_at";

constexpr std::string_view kSessionProject = "SELECT project FROM sessions WHERE id = ?1";
// ?2 must already be trimmed and lowercase, since only the column side is folded here. A NULL
// project is compared as ''.
constexpr std::string_view kSessionHoldsProject =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1 AND lower(trim(ifnull(project, ''))) = ?2) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1 AND lower(trim(ifnull(project, ''))) = ?2)";
constexpr std::string_view kDeleteSessionPrompts = "DELETE FROM prompts WHERE session_id = ?1";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = ?1";

// Finds a rename with this key that was journaled on this machine, which tells a rename coming
// back from one made elsewhere.
constexpr std::string_view kOwnRename =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE entity = 'project_rename' AND entity_key = ?1 "
    "AND source = 'local')";

// What a change may touch beyond the rows it creates: rows of its own project, and rows of
// any project this machine syncs. A row of a project kept only here is never overwritten
// or deleted by a change from elsewhere.
struct Reach {
  // Held in normalized form, so reaches can compare it with a normalized stored name by plain
  // equality.
  std::string project;  // the change's canonical project
  bool every_project = false;
};

// A row or change without a project is in scope only when every project is synced; there is no
// name to look up as enrolled.
std::expected<bool, StoreError> synced_here(Db& db, const std::string& project, bool every_project) {
  if (every_project) return true;
  if (project.empty()) return false;
  return sync::is_project_enrolled(db, project);
}

// Null means no limit. Otherwise the stored name is normalized before comparing, and a match with
// the change's own project needs no enrollment lookup, since apply_in_scope has already checked
// that project.
std::expected<bool, StoreError> reaches(Db& db, const Reach* reach, std::string_view stored_project) {
  if (reach == nullptr) return true;
  const std::string project = rules::normalize_project_name(stored_project);
  if (project == reach->project) return true;
  return synced_here(db, project, reach->every_project);
}

void log_skip(std::string_view why, const SyncMutationRow& change, std::string_view project) {
  platform::log_event(platform::LogLevel::Debug, kLogTarget, why,
                      {{"entity", change.entity}, {"entity_key", change.entity_key}, {"project", project}});
}

// Any one sign is enough: an upsert whose payload carries a non-blank deleted_at is handled as a
// deletion, while a blank deleted_at counts for nothing.
bool is_delete(std::string_view op, bool hard_delete, bool deleted, const std::optional<std::string>& deleted_at) {
  return op == sync::kOpDelete || hard_delete || deleted || (deleted_at && !util::is_blank(*deleted_at));
}

// Keeps the time the change carries, so the deletion is dated when it happened and not when it was
// pulled; the local clock is only the fallback.
std::string deletion_time(const std::optional<std::string>& deleted_at) {
  if (deleted_at && !util::is_blank(*deleted_at)) return *deleted_at;
  return store_time_now();
}

// Both project values are needed: delete_observation checks reach against the effective one but
// compares the payload with the memory's own.
struct LocalMemory {
  std::int64_t id = 0;
  std::string project;    // its own, NULL as ""
  std::string effective;  // its own, else its session's
};

// An empty optional means no memory has this sync id; a NULL project is not an error and becomes
// "".
std::expected<std::optional<LocalMemory>, StoreError> local_memory(Db& db, std::string_view sync_id) {
  return store::query_row(db, kMemoryOfSyncId, {sync_id}, [](const Row& r) -> std::expected<LocalMemory, StoreError> {
    LocalMemory m;
    VELTO_TRY(m.id, r.integer(0));
    std::optional<std::string> own, effective;
    VELTO_TRY(own, r.lenient_text(1));
    VELTO_TRY(effective, r.lenient_text(2));
    m.project = own.value_or(std::string());
    m.effective = effective.value_or(std::string());
    return m;
  });
}

// false: the memory lives here under a project the change may not touch.
std::expected<bool, StoreError> memory_reachable(Db& db, const Reach* reach, std::string_view sync_id) {
  // A blank or unknown sync id counts as reachable, because there is no local row that the change
  // could overwrite.
  if (reach == nullptr || util::is_blank(sync_id)) return true;
  std::optional<LocalMemory> local;
  VELTO_TRY(local, local_memory(db, sync_id));
  if (!local) return true;
  return reaches(db, reach, local->effective);
}

// False means only that the memory is out of reach. True also covers the cases where nothing was
// deleted, so the caller reports those as applied.
std::expected<bool, StoreError> delete_observation(Db& db, const sync::SyncObservationPayload& p, const Reach* reach) {
  if (util::is_blank(p.sync_id)) return true;
  std::optional<LocalMemory> local;
  VELTO_TRY(local, local_memory(db, p.sync_id));
  if (!local) {
    // The memory row may be gone while traces under its sync id remain, so a hard delete still
    // purges them. A soft delete has no row to mark and ends here.
    if (p.hard_delete) VELTO_CHECK(purge_observation_traces(db, p.sync_id));
    return true;
  }
  bool reachable = false;
  VELTO_TRY(reachable, reaches(db, reach, local->effective));
  if (!reachable) return false;
  const std::string payload_project = p.project ? rules::normalize_project_name(*p.project) : std::string();
  // The payload must name the project the row itself holds. With a row in 'alpha' and a payload
  // for 'beta', the row stays and the change still counts as handled. A payload without a project
  // is compared as an empty name.
  if (rules::normalize_project_name(local->project) != payload_project) return true;
  if (!p.hard_delete) {
    VELTO_CHECK(store::execute(db, kSoftDeleteMemory, {deletion_time(p.deleted_at), local->id}));
    return true;
  }
  // Relations and traces are found by sync id and handled before the row goes. An error in any of
  // the three steps is returned, so the caller's savepoint or transaction can undo the earlier
  // ones.
  VELTO_CHECK(relations::orphan_relations_of(db, p.sync_id));
  VELTO_CHECK(purge_observation_traces(db, p.sync_id));
  VELTO_CHECK(store::execute(db, kHardDeleteMemory, {local->id}));
  return true;
}

// A single row in a project out of reach blocks the whole change, because the later delete works
// on the sync id and would remove that row too. With no rows the loop is empty and the change may
// proceed.
std::expected<bool, StoreError> prompt_reachable(Db& db, const Reach* reach, std::string_view sync_id) {
  if (reach == nullptr) return true;
  auto stmt = store::prepare_bound(db, kPromptProjects, {sync_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> projects;
  VELTO_TRY(projects, store::text_rows(std::move(*stmt)));
  for (const std::string& project : projects) {
    bool ok = false;
    VELTO_TRY(ok, reaches(db, reach, project));
    if (!ok) return false;
  }
  return true;
}

// The tombstone is written even when no prompt matched, so a deletion that arrives before its
// prompt is still remembered. A blank sync id deletes nothing and leaves no tombstone. Reach is
// not checked here; route does that first.
std::expected<void, StoreError> delete_prompt(Db& db, const sync::SyncPromptPayload& p) {
  if (util::is_blank(p.sync_id)) return {};
  VELTO_CHECK(store::execute(db, kDeletePrompts, {p.sync_id}));
  return store::execute(db, kPromptTombstone,
                        {p.sync_id, p.session_id, p.project.value_or(std::string()), deletion_time(p.deleted_at)});
}

std::expected<bool, StoreError> session_reachable(Db& db, const Reach* reach, std::string_view id) {
  if (reach == nullptr) return true;
  // The outer optional is empty when the session does not exist here, the inner one when its
  // project is NULL. The first lets the change through; the second is checked as an empty project
  // name.
  std::optional<std::optional<std::string>> stored;
  VELTO_TRY(stored, store::query_row(db, kSessionProject, {id}, [](const Row& r) { return r.lenient_text(0); }));
  if (!stored) return true;
  bool ok = false;
  VELTO_TRY(ok, reaches(db, reach, stored->value_or(std::string())));
  if (ok) return true;
  // A session of another project is still the change's when it holds the change's
  // memories or prompts: that is why it was journaled under this project.
  return store::query_required_row(db, kSessionHoldsProject, {id, reach->project},
                                   [](const Row& r) { return r.flag(0); });
}

// Prompts are removed before the session row they refer to. The id is trimmed just as route trims
// it for session_reachable, so the row checked is the row deleted; a blank id deletes nothing.
std::expected<void, StoreError> delete_session(Db& db, std::string_view id) {
  const std::string_view trimmed = util::trim(id);
  if (trimmed.empty()) return {};
  VELTO_CHECK(store::execute(db, kDeleteSessionPrompts, {trimmed}));
  return store::execute(db, kDeleteSession, {trimmed});
}

std::expected<void, StoreError> apply_rename(Db& db, const SyncMutationRow& change) {
  sync::ProjectRenameMutationPayload p;
  VELTO_TRY(p, decode_project_rename_payload(change.payload));
  // The payload's project wins, and the change's own is used only when that is blank. This is the
  // new name; the old ones are in p.sources.
  const std::string project = rules::normalize_project_name(util::is_blank(p.project) ? change.project : p.project);
  if (project.empty() || util::is_blank(p.sync_id))
    return std::unexpected(store::invalid_parameter(std::string(kRenamePayloadRequired)));
  bool own = false;
  VELTO_TRY(own,
            store::query_required_row(db, kOwnRename, {util::trim(p.sync_id)}, [](const Row& r) { return r.flag(0); }));
  // This machine made the rename itself and it has come back through the target, so running it
  // again is skipped.
  if (own) return {};
  std::set<std::string> names;
  // The set drops repeats, and blanks and the new name are left out. Sources " Alpha ", "alpha"
  // and "beta" with the new name "beta" leave only "alpha", provided it is enrolled.
  for (const std::string& source : p.sources) {
    std::string name = util::to_lower(util::trim(source));
    if (name.empty() || name == project) continue;
    bool enrolled = false;
    // Renames run without a Reach, so this check is what keeps them away from projects that are
    // not enrolled here.
    VELTO_TRY(enrolled, sync::is_project_enrolled(db, name));
    if (enrolled) names.insert(std::move(name));
  }
  if (names.empty()) return {};
  VELTO_CHECK(sync::mark_project_enrolled(db, names, project));
  VELTO_CHECK(sync::rename_project_rows(db, names, project));
  return sync::retarget_project_sync(db, names, project);
}

// Routes the change; false when a row it names is out of its reach and it was left alone.
std::expected<bool, StoreError> route(Db& db, const SyncMutationRow& change, std::size_t max_text_bytes,
                                      const Reach* reach) {
  // Entity, op and key are trimmed once here, so surrounding blanks do not send a change to the
  // unsupported error. The key stands in for the payload's id wherever that id is blank.
  const std::string_view entity = util::trim(change.entity);
  const std::string_view op = util::trim(change.op);
  const std::string key(util::trim(change.entity_key));
  bool reachable = true;
  if (entity == sync::kEntityObservation) {
    sync::SyncObservationPayload p;
    VELTO_TRY(p, decode_observation_payload(change.payload));
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    // Deletion is decided first because delete_observation does its own reach check on the row it
    // loads; memory_reachable guards only the upsert.
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) return delete_observation(db, p, reach);
    VELTO_TRY(reachable, memory_reachable(db, reach, p.sync_id));
    if (!reachable) return false;
    VELTO_CHECK(apply_observation_payload(db, p, max_text_bytes));
    return true;
  }
  if (entity == sync::kEntityPrompt) {
    sync::SyncPromptPayload p;
    VELTO_TRY(p, decode_prompt_payload(change.payload));
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    // Checked before the branch, since neither delete_prompt nor apply_prompt_payload is given the
    // Reach.
    VELTO_TRY(reachable, prompt_reachable(db, reach, p.sync_id));
    if (!reachable) return false;
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      VELTO_CHECK(delete_prompt(db, p));
    } else {
      VELTO_CHECK(apply_prompt_payload(db, p, max_text_bytes));
    }
    return true;
  }
  if (entity == sync::kEntitySession) {
    sync::SyncSessionPayload p;
    VELTO_TRY(p, decode_session_payload(change.payload));
    if (util::is_blank(p.id)) p.id = key;
    VELTO_TRY(reachable, session_reachable(db, reach, util::trim(p.id)));
    if (!reachable) return false;
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      VELTO_CHECK(delete_session(db, p.id));
    } else {
      VELTO_CHECK(apply_session_payload(db, p, max_text_bytes));
    }
    return true;
  }
  if (entity == sync::kEntityObservationVersion) {
    sync::SyncObservationVersionPayload p;
    VELTO_TRY(p, decode_observation_version_payload(change.payload));
    // Any op but upsert is accepted without effect. The payload has been decoded by then, so a
    // malformed one still fails.
    if (op != sync::kOpUpsert) return true;
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    VELTO_TRY(reachable, memory_reachable(db, reach, util::trim(p.sync_id)));
    if (!reachable) return false;
    VELTO_CHECK(apply_observation_version_payload(db, p, max_text_bytes));
    return true;
  }
  if (entity == sync::kEntityRelation && op == sync::kOpUpsert) {
    VELTO_CHECK(apply_relation_payload(db, change, max_text_bytes));
    return true;
  }
  if (entity == sync::kEntityProjectRename && op == sync::kOpUpsert) {
    VELTO_CHECK(apply_rename(db, change));
    return true;
  }
  // Also reached by a relation or rename whose op is not upsert. In a pull this error ends as a
  // dead row; apply_pulled_mutation hands it to its caller.
  return std::unexpected(
      store::invalid_parameter("unsupported sync mutation " + std::string(entity) + "/" + std::string(op)));
}

// The project the change is filed under: its own, else its payload's, else that of the
// payload's session as stored here.
std::expected<std::string, StoreError> change_project(Db& db, const SyncMutationRow& change) {
  // The payload is unwrapped first because the project may have to be read from inside it. A
  // payload that cannot be unwrapped fails the change before route is called.
  std::string payload;
  VELTO_TRY(payload, unwrap_sync_payload(change.payload));
  std::string project;
  VELTO_TRY(project, sync::resolve_mutation_project(db, change.project, payload));
  return rules::normalize_project_name(project);
}

// Applies the change inside a savepoint; a failure of its own is turned into a dead row.
std::expected<PulledOutcome, StoreError> apply_in_scope(Db& db, const SyncMutationRow& change,
                                                        std::size_t max_text_bytes, PullScope scope) {
  // A rename skips the project check below and gets a null Reach, because apply_rename filters by
  // the old names instead.
  const bool rename = util::trim(change.entity) == sync::kEntityProjectRename;
  auto savepoint = detail::Savepoint::open(db);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));

  // The lambda catches the early returns of VELTO_TRY, so an error lands in outcome and can be
  // sorted below instead of leaving the function with the savepoint still open.
  auto outcome = [&]() -> std::expected<PulledOutcome, StoreError> {
    Reach reach;
    reach.every_project = scope.every_project;
    if (!rename) {
      VELTO_TRY(reach.project, change_project(db, change));
      bool ours = false;
      VELTO_TRY(ours, synced_here(db, reach.project, scope.every_project));
      if (!ours) {
        log_skip("a pulled change of a project not synced here was skipped", change, reach.project);
        return PulledOutcome::Skipped;
      }
    }
    bool applied = false;
    VELTO_TRY(applied, route(db, change, max_text_bytes, rename ? nullptr : &reach));
    if (!applied) {
      log_skip("a pulled change naming a row of a project not synced here was skipped", change, reach.project);
      return PulledOutcome::Skipped;
    }
    return PulledOutcome::Applied;
  }();
  if (outcome) {
    VELTO_CHECK(savepoint->release());
    return *outcome;
  }
  // A transient failure says nothing about the change itself, so it is not parked. The error makes
  // apply_pulled_change drop its transaction, the watermark stays, and the same change can be
  // tried again.
  if (is_transient_failure(outcome.error())) return std::unexpected(std::move(outcome.error()));
  // Must come before the parking insert: it removes what the failed change had half written, while
  // the dead row is written outside the savepoint and stays.
  savepoint->rollback();

  // One bad change must not stop every later one: it is kept with its error instead.
  const std::string error = outcome.error().message();
  const std::string_view key = util::trim(change.entity_key);
  // The dead row needs a key of its own even when the change has none: sequence 42 with a blank
  // key is parked as "pulled-42".
  const std::string parked_key = key.empty() ? "pulled-" + std::to_string(change.seq) : std::string(key);
  platform::log_event(platform::LogLevel::Warn, kLogTarget, "a pulled change failed and was parked",
                      {{"entity", change.entity}, {"entity_key", parked_key}, {"error", error}});
  VELTO_CHECK(store::execute(db, kParkDead, {parked_key, util::trim(change.entity), change.payload, error}));
  return PulledOutcome::Parked;
}

}  // namespace

PullScope pull_scope(std::span<const std::string> allowed_projects) {
  return PullScope{sync::allows_every_project(allowed_projects)};
}

std::expected<PulledOutcome, StoreError> apply_pulled_change(store::Store& store, std::string_view target_key,
                                                             const SyncMutationRow& change, PullScope scope) {
  std::string key;
  VELTO_TRY(key, sync::checked_target_key(target_key));
  // Sequences start at 1; zero or a negative number is refused before any transaction is opened.
  if (change.seq < 1) return std::unexpected(store::invalid_parameter(std::string(kPulledSeqNotPositive)));
  const std::size_t max_text_bytes = store.options().max_text_bytes;

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  // Must run before the watermark query, which requires a row to exist.
  VELTO_CHECK(store::execute(db, kEnsureTarget, {key}));
  std::int64_t watermark = 0;
  VELTO_TRY(watermark, store::query_required_row(db, kWatermark, {key}, [](const Row& r) { return r.integer(0); }));
  // Dropping the transaction rolls back even the target row just ensured.
  if (change.seq <= watermark) return PulledOutcome::AlreadyApplied;

  PulledOutcome outcome = PulledOutcome::Applied;
  VELTO_TRY(outcome, apply_in_scope(db, change, max_text_bytes, scope));
  // Runs after the change in the same transaction, so it sees the rows just written. If it fails,
  // the change is rolled back as well.
  VELTO_CHECK(reapply_deferred_relations(db, max_text_bytes));
  // Skipped and parked changes raise the watermark too, so neither holds up later ones. After 9 is
  // handled on a watermark of 7, a late 8 is reported as AlreadyApplied, and a skipped change is
  // not reconsidered for this target if its project is enrolled later.
  VELTO_CHECK(store::execute(db, kRaiseWatermark, {key, change.seq}));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return outcome;
}

// Runs in the caller's transaction with no savepoint, watermark or parking, so on an error the
// caller must undo partial writes. The null Reach means route never reports a row as out of reach,
// which is why its bool is dropped.
std::expected<void, StoreError> apply_pulled_mutation(Db& db, const SyncMutationRow& change,
                                                      std::size_t max_text_bytes) {
  auto routed = route(db, change, max_text_bytes, nullptr);
  if (!routed) return std::unexpected(std::move(routed.error()));
  return {};
}

}  // namespace velto::memory

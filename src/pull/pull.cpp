#include "pull/pull.hpp"

#include <algorithm>

#include "memory/delete.hpp"
#include "memory/projects.hpp"
#include "memory/prompt_rows.hpp"
#include "memory/review.hpp"
#include "memory/session_rows.hpp"
#include "platform/log.hpp"
#include "pull/deferred.hpp"
#include "pull/savepoint.hpp"
#include "pull/upserts.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "sync/changes.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "sync/push_queue.hpp"
#include "sync/rename.hpp"
#include "sync/target.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::pull {

using store::Db;
using store::Row;
using store::StoreError;
using store::SyncMutationRow;

namespace {

constexpr std::string_view kLogTarget = "velto::sync::pull";

constexpr std::string_view kParkDead =
    "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status, retry_count, last_error, "
    "last_attempted_at, first_seen_at) VALUES (?1, ?2, ?3, 'dead', 1, ?4, datetime('now'), datetime('now')) "
    "ON CONFLICT(sync_id) DO UPDATE SET entity = excluded.entity, payload = excluded.payload, apply_status = 'dead', "
    "retry_count = sync_deferred_mutations.retry_count + 1, last_error = excluded.last_error, "
    "last_attempted_at = datetime('now')";
constexpr std::string_view kParkedEntity = "SELECT entity FROM sync_deferred_mutations WHERE sync_id = ?1";
// A change applied here supersedes what was set aside for the same row before it.
constexpr std::string_view kDropSuperseded =
    "DELETE FROM sync_deferred_mutations WHERE sync_id = ?1 AND apply_status = 'dead' AND "
    "(entity = ?2 OR substr(entity, 1, length(?2) + 1) = ?2 || '/')";
constexpr std::string_view kHoldsSuperseded =
    "SELECT EXISTS(SELECT 1 FROM sync_deferred_mutations WHERE sync_id = ?1 AND apply_status = 'dead' AND "
    "(entity = ?2 OR substr(entity, 1, length(?2) + 1) = ?2 || '/'))";
constexpr std::string_view kDeadRowUnchanged =
    "SELECT EXISTS(SELECT 1 FROM sync_deferred_mutations WHERE sync_id = ?1 AND apply_status = 'dead' "
    "AND entity = ?2 AND payload = ?3)";
constexpr std::string_view kDropParked = "DELETE FROM sync_deferred_mutations WHERE sync_id = ?1";
constexpr std::string_view kParkedStatus = "SELECT apply_status FROM sync_deferred_mutations WHERE sync_id = ?1";

constexpr std::string_view kMemoryOfSyncId =
    "SELECT o.id, o.project, coalesce(nullif(o.project, ''), s.project, '') FROM observations o "
    "LEFT JOIN sessions s ON s.id = o.session_id WHERE o.sync_id = ?1 ORDER BY o.id DESC LIMIT 1";
constexpr std::string_view kHardDeletedHere = "SELECT EXISTS(SELECT 1 FROM observation_deletions WHERE sync_id = ?1)";

constexpr std::string_view kPromptProjects =
    "SELECT DISTINCT coalesce(nullif(p.project, ''), s.project, '') FROM prompts p "
    "LEFT JOIN sessions s ON s.id = p.session_id WHERE p.sync_id = ?1";

constexpr std::string_view kSessionProject = "SELECT project FROM sessions WHERE id = ?1";
constexpr std::string_view kSessionHoldsProject =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1 AND lower(trim(ifnull(project, ''))) = ?2) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1 AND lower(trim(ifnull(project, ''))) = ?2)";
constexpr std::string_view kSessionExists = "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)";
constexpr std::string_view kSessionInUse =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1)";
constexpr std::string_view kOwnSessionDelete =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE entity = 'session' AND entity_key = ?1 AND op = 'delete' "
    "AND source = 'local')";

// Anything of the project on this machine, matched as a rename moves rows.
constexpr std::string_view kProjectHeldHere =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE LOWER(TRIM(ifnull(project, ''))) = ?1) "
    "OR EXISTS(SELECT 1 FROM sessions WHERE LOWER(TRIM(project)) = ?1) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE LOWER(TRIM(ifnull(project, ''))) = ?1)";
constexpr std::string_view kOwnRename =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE entity = 'project_rename' AND entity_key = ?1 "
    "AND source = 'local')";

// Set-aside changes that do not stand for one row, or whose key is blank, are kept apart by
// their server seq: "pulled-<seq>", then ":" and the entity key when there is one.
constexpr std::string_view kSeqKeyPrefix = "pulled-";

std::string position_key(std::string_view target, std::string_view project) {
  std::string key(target);
  key += ':';
  key += project;
  return key;
}

// What a change may touch beyond the rows it creates: rows of its own project, and rows of
// any project this machine syncs. A row of a project kept only here is never overwritten
// or deleted by a change from elsewhere.
struct Reach {
  std::string project;  // the change's canonical project
  bool every_project = false;
};

// The change as a planned pull sees it, for the positions a rename reads and raises.
struct Pulled {
  std::string_view target;
  std::int64_t seq = 0;
  const PullScope* scope = nullptr;
  // Where a memory held as it is notes the review date it needs.
  ReviewFixes* fixes = nullptr;
  // The payload as the page read it, when it did: read from there, not from its text again.
  const util::JsonCursor* payload = nullptr;
  // Counts the local edits of memories that a newer pulled copy replaced.
  std::int64_t* replaced_edits = nullptr;
};

const util::JsonCursor* page_tokens(const Pulled* pulled) { return pulled ? pulled->payload : nullptr; }

std::expected<bool, StoreError> synced_here(Db& db, const std::string& project, bool every_project) {
  if (every_project) return true;
  if (project.empty()) return false;
  return sync::is_project_enrolled(db, project);
}

// The project a change of `project` counts under for its position, or none when it is not
// synced here; kEveryProjectPosition stands for every project not enrolled (or not yet in the
// scope) when every project syncs.
std::expected<std::optional<std::string>, StoreError> position_of(Db& db, const PullScope& scope,
                                                                  const std::string& project) {
  if (!project.empty() && (!scope.projects || scope.projects->contains(project))) {
    bool enrolled = false;
    VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
    if (enrolled) return project;
  }
  if (scope.every_project) return std::string(kEveryProjectPosition);
  return std::nullopt;
}

std::expected<bool, StoreError> reaches(Db& db, const Reach* reach, std::string_view stored_project) {
  if (reach == nullptr) return true;
  const std::string project = rules::normalize_project_name(stored_project);
  if (project == reach->project) return true;
  return synced_here(db, project, reach->every_project);
}

// The project a pulled memory or prompt is filed under here: its payload's, else that of its
// session as stored here, else the change's own (a bare session is made for it there).
std::expected<std::string, StoreError> landing_project(Db& db, const Reach& reach,
                                                       const std::optional<std::string>& project,
                                                       std::string_view session_id) {
  std::string own = rules::normalize_project_name(project.value_or(std::string()));
  if (!own.empty()) return own;
  std::optional<std::optional<std::string>> stored;
  VELTO_TRY(stored,
            store::query_row(db, kSessionProject, {session_id}, [](const Row& r) { return r.lenient_text(0); }));
  if (!stored) return reach.project;
  return rules::normalize_project_name(stored->value_or(std::string()));
}

StoreError out_of_reach(std::string_view entity, std::string_view filed_under, std::string_view landing) {
  std::string text = "a pulled ";
  text.append(entity).append(" filed under project ").append(filed_under).append(" would land in ");
  text.append(landing.empty() ? std::string("no project") : "project " + std::string(landing));
  text.append(", which is not enrolled here");
  return store::invalid_parameter(std::move(text));
}

// A change filed under an enrolled project writes into that project or another one enrolled
// here, never into a project kept only on this machine: that one is refused with its reason.
std::expected<void, StoreError> check_landing(Db& db, const Reach* reach, std::string_view entity,
                                              const std::optional<std::string>& project, std::string_view session_id) {
  if (reach == nullptr || reach->every_project) return {};
  std::string landing;
  VELTO_TRY(landing, landing_project(db, *reach, project, session_id));
  bool ok = false;
  VELTO_TRY(ok, reaches(db, reach, landing));
  if (ok) return {};
  return std::unexpected(out_of_reach(entity, reach->project, landing));
}

void log_skip(std::string_view why, const SyncMutationRow& change, std::string_view project) {
  platform::log_event(platform::LogLevel::Debug, kLogTarget, why,
                      {{"entity", change.entity}, {"entity_key", change.entity_key}, {"project", project}});
}

bool is_delete(std::string_view op, bool hard_delete, bool deleted, const std::optional<std::string>& deleted_at) {
  return op == sync::kOpDelete || hard_delete || deleted || (deleted_at && !util::is_blank(*deleted_at));
}

std::string deletion_time(const std::optional<std::string>& deleted_at) {
  if (deleted_at && !util::is_blank(*deleted_at)) return *deleted_at;
  return memory::store_time_now();
}

struct LocalMemory {
  std::int64_t id = 0;
  std::string project;    // its own, NULL as ""
  std::string effective;  // its own, else its session's
};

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
  if (reach == nullptr || util::is_blank(sync_id)) return true;
  std::optional<LocalMemory> local;
  VELTO_TRY(local, local_memory(db, sync_id));
  if (!local) return true;
  return reaches(db, reach, local->effective);
}

std::expected<bool, StoreError> delete_observation(Db& db, const sync::SyncObservationPayload& p, const Reach* reach) {
  if (util::is_blank(p.sync_id)) return true;
  std::optional<LocalMemory> local;
  VELTO_TRY(local, local_memory(db, p.sync_id));
  if (!local) {
    if (p.hard_delete) VELTO_CHECK(memory::purge_observation_traces(db, p.sync_id));
    return true;
  }
  bool reachable = false;
  VELTO_TRY(reachable, reaches(db, reach, local->effective));
  if (!reachable) return false;
  const std::string payload_project = p.project ? rules::normalize_project_name(*p.project) : std::string();
  if (rules::normalize_project_name(local->project) != payload_project) return true;
  if (!p.hard_delete) {
    VELTO_CHECK(memory::soft_delete_memory_row(db, local->id, deletion_time(p.deleted_at)));
    return true;
  }
  VELTO_CHECK(relations::orphan_relations_of(db, p.sync_id));
  VELTO_CHECK(memory::purge_observation_traces(db, p.sync_id));
  VELTO_CHECK(memory::hard_delete_memory_row(db, local->id));
  return true;
}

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

std::expected<void, StoreError> delete_prompt(Db& db, const sync::SyncPromptPayload& p) {
  if (util::is_blank(p.sync_id)) return {};
  VELTO_CHECK(memory::delete_prompt_rows_of_sync_id(db, p.sync_id));
  const std::string deleted_at = deletion_time(p.deleted_at);
  return memory::upsert_prompt_deletion(db, {.sync_id = p.sync_id,
                                             .session_id = p.session_id,
                                             .project = util::view_of(p.project).value_or(std::string_view()),
                                             .deleted_at = deleted_at});
}

std::expected<bool, StoreError> session_reachable(Db& db, const Reach* reach, std::string_view id) {
  if (reach == nullptr) return true;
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

std::expected<bool, StoreError> holds(Db& db, std::string_view sql, std::string_view id) {
  return store::query_required_row(db, sql, {id}, [](const Row& r) { return r.flag(0); });
}

// A memory or prompt written into a session that was deleted here meanwhile (or that never
// came) brings the session back as a bare row, so the write is kept rather than refused. True
// when it made one.
std::expected<bool, StoreError> ensure_session(Db& db, std::string_view id, const std::string& project,
                                               std::string_view written_at) {
  if (util::is_blank(id)) return false;
  bool exists = false;
  VELTO_TRY(exists, holds(db, kSessionExists, id));
  if (exists) return false;
  const std::string started = util::is_blank(written_at) ? memory::store_time_now() : std::string(written_at);
  VELTO_CHECK(memory::insert_session_row(db, {.id = id, .project = project, .directory = "", .started_at = started}));
  return true;
}

// The write did not land (a tombstone kept it out): the bare session goes again.
std::expected<void, StoreError> drop_unused_session(Db& db, std::string_view id, bool made) {
  if (!made) return {};
  return memory::delete_unused_session_row(db, id);
}

// A session still holding memories or prompts here was written into after the other machine
// deleted it: the delete is superseded and nothing goes. The session is journaled again, so
// the machine that deleted it gets it back whole, unless the delete was this machine's own
// coming back.
std::expected<void, StoreError> delete_session(Db& db, std::string_view id, const Reach* reach) {
  const std::string_view trimmed = util::trim(id);
  if (trimmed.empty()) return {};
  bool in_use = false;
  VELTO_TRY(in_use, holds(db, kSessionInUse, trimmed));
  if (!in_use) {
    VELTO_CHECK(memory::delete_session_prompt_rows(db, trimmed));
    return memory::delete_session_row(db, trimmed);
  }
  bool own = false;
  VELTO_TRY(own, holds(db, kOwnSessionDelete, trimmed));
  if (own) return {};
  store::Session session;
  VELTO_TRY(session, store::get_session(db, trimmed));
  platform::log_event(platform::LogLevel::Info, kLogTarget,
                      "a pulled session delete was superseded by later writes into the session",
                      {{"session_id", trimmed}});
  const std::string project = reach ? reach->project : rules::normalize_project_name(session.project);
  return sync::enqueue_session_upsert(db, trimmed, session, project);
}

// The old names a pulled rename moves: enrolled here, in the pull's scope, and not pulled past
// the rename already. `passed` tells whether one of them was.
std::expected<std::set<std::string>, StoreError> rename_sources(Db& db, const sync::ProjectRenameMutationPayload& p,
                                                                const std::string& project, const Pulled* pulled,
                                                                bool& passed) {
  std::set<std::string> names;
  for (const std::string& source : p.sources) {
    std::string name = util::to_lower(util::trim(source));
    if (name.empty() || name == project) continue;
    if (pulled != nullptr) {
      std::int64_t position = 0;
      VELTO_TRY(position, sync::pulled_seq(db, position_key(pulled->target, name)));
      if (pulled->seq <= position) {
        passed = true;
        continue;
      }
      if (pulled->scope->projects && !pulled->scope->projects->contains(name)) continue;
    }
    bool enrolled = false;
    VELTO_TRY(enrolled, sync::is_project_enrolled(db, name));
    if (enrolled) {
      names.insert(std::move(name));
    } else {
      // A project kept only here is never moved by a rename from elsewhere.
      platform::log_event(platform::LogLevel::Info, kLogTarget,
                          "a pulled rename names a project not enrolled here, whose rows stay where they are",
                          {{"project", name}, {"renamed_to", project}});
    }
  }
  return names;
}

enum class Routed { Applied, Skipped, AlreadyApplied };

// A rename takes an enrolled project to its new name, enrolling that name, only when the name
// holds nothing here or is enrolled itself: a project kept only on this machine is neither
// enrolled by it nor merged into. Such a rename is refused until the user enrols the name.
std::expected<void, StoreError> check_rename_target(Db& db, const std::set<std::string>& names,
                                                    const std::string& project) {
  bool enrolled = false;
  VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
  if (enrolled) return {};
  bool kept = false;
  VELTO_TRY(kept, holds(db, kProjectHeldHere, project));
  if (!kept) return {};
  std::string from;
  for (const std::string& name : names) from.append(from.empty() ? "" : ", ").append(name);
  return std::unexpected(store::invalid_parameter("a pulled rename of " + from + " into " + project + " was refused: " +
                                                  project + " is kept on this machine and not enrolled; enrol it, " +
                                                  "then run velto conflicts deferred --replay, to take the rename"));
}

// The project a bare session made for a pulled write belongs to: the change's.
std::string owner_of(const Reach* reach, const std::optional<std::string>& payload_project) {
  return reach ? reach->project : rules::normalize_project_name(payload_project.value_or(std::string()));
}

// A whole memory that was already soft-deleted where it was journaled (a renamed project's
// rows go out so), and that this machine never held, lands deleted, as the others hold it. True
// when it did; a memory known here, or hard-deleted here, takes the plain deletion path.
std::expected<bool, StoreError> land_deleted_memory(Db& db, const sync::SyncObservationPayload& p, const Reach* reach,
                                                    std::size_t max_text_bytes) {
  if (p.hard_delete || util::is_blank(p.sync_id) || util::is_blank(p.session_id)) return false;
  std::optional<LocalMemory> local;
  VELTO_TRY(local, local_memory(db, p.sync_id));
  if (local) return false;
  bool purged = false;
  VELTO_TRY(purged, holds(db, kHardDeletedHere, p.sync_id));
  if (purged) return false;
  VELTO_CHECK(check_landing(db, reach, sync::kEntityObservation, p.project, p.session_id));
  // The session stays even when bare: the memory needs it.
  VELTO_CHECK(ensure_session(db, p.session_id, owner_of(reach, p.project), p.created_at));
  VELTO_CHECK(apply_observation_payload(db, p, max_text_bytes));
  VELTO_CHECK(memory::soft_delete_memory_rows_of(db, p.sync_id, deletion_time(p.deleted_at)));
  return true;
}

bool supported(std::string_view entity, std::string_view op) {
  if (entity == sync::kEntityObservation || entity == sync::kEntityPrompt || entity == sync::kEntitySession ||
      entity == sync::kEntityObservationVersion)
    return true;
  return (entity == sync::kEntityRelation || entity == sync::kEntityProjectRename) && op == sync::kOpUpsert;
}

StoreError unsupported(std::string_view entity, std::string_view op) {
  return store::invalid_parameter("unsupported sync mutation " + std::string(entity) + "/" + std::string(op));
}

std::expected<Routed, StoreError> apply_rename(Db& db, const SyncMutationRow& change, const Pulled* pulled) {
  sync::ProjectRenameMutationPayload p;
  VELTO_TRY(p, decode_project_rename_payload(change.payload, page_tokens(pulled)));
  const std::string project = rules::normalize_project_name(util::is_blank(p.project) ? change.project : p.project);
  if (project.empty() || util::is_blank(p.sync_id))
    return std::unexpected(store::invalid_parameter(std::string(kRenamePayloadRequired)));
  bool own = false;
  VELTO_TRY(own, holds(db, kOwnRename, util::trim(p.sync_id)));
  if (own) return Routed::Applied;
  bool passed = false;
  std::set<std::string> names;
  VELTO_TRY(names, rename_sources(db, p, project, pulled, passed));
  if (names.empty()) return passed ? Routed::AlreadyApplied : Routed::Applied;
  VELTO_CHECK(check_rename_target(db, names, project));
  memory::MovedRows moved;
  for (const std::string& name : names) VELTO_CHECK(memory::collect_project_rows(db, name, moved));
  VELTO_CHECK(sync::mark_project_enrolled(db, names, project));
  VELTO_CHECK(sync::rename_project_rows(db, names, project));
  VELTO_CHECK(sync::retarget_project_sync(db, names, project));
  // What moved may hold writes the renaming machine never saw: sent under an old name after it
  // renamed, or before but not yet pulled there. Carried under the new name, each is sent
  // unless the new name's changes show the server holds it there already.
  std::int64_t last = 0;
  VELTO_TRY(last, sync::last_journal_seq(db));
  VELTO_CHECK(memory::journal_moved_rows(db, moved, project));
  VELTO_CHECK(sync::hold_back_carried(db, last));
  // The old names are pulled past the rename. The new name keeps its own position: if it was not
  // synced here before, the next pass goes back for its history.
  if (pulled != nullptr)
    for (const std::string& name : names)
      VELTO_CHECK(sync::raise_pull_position(db, position_key(pulled->target, name), pulled->seq));
  return Routed::Applied;
}

// Routes the change; Skipped when a row it names is out of its reach and it was left alone.
std::expected<Routed, StoreError> route(Db& db, const SyncMutationRow& change, std::size_t max_text_bytes,
                                        const Reach* reach, const Pulled* pulled) {
  const std::string_view entity = util::trim(change.entity);
  const std::string_view op = util::trim(change.op);
  const std::string key(util::trim(change.entity_key));
  bool reachable = true;
  if (entity == sync::kEntityObservation) {
    sync::SyncObservationPayload p;
    VELTO_TRY(p, decode_observation_payload(change.payload, page_tokens(pulled)));
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      bool landed = false;
      if (op != sync::kOpDelete) VELTO_TRY(landed, land_deleted_memory(db, p, reach, max_text_bytes));
      if (landed) return Routed::Applied;
      VELTO_TRY(reachable, delete_observation(db, p, reach));
      return reachable ? Routed::Applied : Routed::Skipped;
    }
    VELTO_TRY(reachable, memory_reachable(db, reach, p.sync_id));
    if (!reachable) return Routed::Skipped;
    VELTO_CHECK(check_landing(db, reach, entity, p.project, p.session_id));
    bool made = false;
    VELTO_TRY(made, ensure_session(db, p.session_id, owner_of(reach, p.project), p.created_at));
    VELTO_CHECK(apply_observation_payload(db, p, max_text_bytes, pulled ? pulled->fixes : nullptr,
                                          pulled ? pulled->replaced_edits : nullptr));
    VELTO_CHECK(drop_unused_session(db, p.session_id, made));
    return Routed::Applied;
  }
  if (entity == sync::kEntityPrompt) {
    sync::SyncPromptPayload p;
    VELTO_TRY(p, decode_prompt_payload(change.payload, page_tokens(pulled)));
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    VELTO_TRY(reachable, prompt_reachable(db, reach, p.sync_id));
    if (!reachable) return Routed::Skipped;
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      VELTO_CHECK(delete_prompt(db, p));
      return Routed::Applied;
    }
    VELTO_CHECK(check_landing(db, reach, entity, p.project, p.session_id));
    bool made = false;
    VELTO_TRY(made, ensure_session(db, p.session_id, owner_of(reach, p.project), p.created_at));
    VELTO_CHECK(apply_prompt_payload(db, p, max_text_bytes));
    VELTO_CHECK(drop_unused_session(db, p.session_id, made));
    return Routed::Applied;
  }
  if (entity == sync::kEntitySession) {
    sync::SyncSessionPayload p;
    VELTO_TRY(p, decode_session_payload(change.payload, page_tokens(pulled)));
    if (util::is_blank(p.id)) p.id = key;
    VELTO_TRY(reachable, session_reachable(db, reach, util::trim(p.id)));
    if (!reachable) return Routed::Skipped;
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      VELTO_CHECK(delete_session(db, p.id, reach));
      return Routed::Applied;
    }
    // A session of a project not enrolled here, journaled under this one for the memories it
    // holds of it, is not taken: those memories bring a bare session of their own project.
    VELTO_TRY(reachable, reaches(db, reach, p.project));
    if (!reachable) {
      log_skip("a pulled session of a project not synced here was skipped", change,
               rules::normalize_project_name(p.project));
      return Routed::Skipped;
    }
    VELTO_CHECK(apply_session_payload(db, p, max_text_bytes));
    return Routed::Applied;
  }
  if (entity == sync::kEntityObservationVersion) {
    sync::SyncObservationVersionPayload p;
    VELTO_TRY(p, decode_observation_version_payload(change.payload, page_tokens(pulled)));
    if (op != sync::kOpUpsert) return Routed::Applied;
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    VELTO_TRY(reachable, memory_reachable(db, reach, util::trim(p.sync_id)));
    if (!reachable) return Routed::Skipped;
    VELTO_CHECK(apply_observation_version_payload(db, p, max_text_bytes));
    return Routed::Applied;
  }
  if (entity == sync::kEntityRelation && op == sync::kOpUpsert) {
    // Both memories, where they are held here, must be within the change's reach.
    if (reach != nullptr) {
      sync::SyncRelationPayload p;
      VELTO_TRY(p, decode_relation_payload(change.payload, page_tokens(pulled)));
      for (const std::string& id : {p.source_id, p.target_id}) {
        VELTO_TRY(reachable, memory_reachable(db, reach, id));
        if (!reachable) return Routed::Skipped;
      }
    }
    VELTO_CHECK(apply_relation_payload(db, change, max_text_bytes, reach == nullptr || reach->every_project));
    return Routed::Applied;
  }
  if (entity == sync::kEntityProjectRename && op == sync::kOpUpsert) return apply_rename(db, change, pulled);
  return std::unexpected(unsupported(entity, op));
}

// The project the change is filed under: its own, else its payload's, else that of the
// payload's session as stored here.
std::expected<std::string, StoreError> change_project(Db& db, const SyncMutationRow& change) {
  std::string payload;
  VELTO_TRY(payload, unwrap_sync_payload(change.payload));
  std::string project;
  VELTO_TRY(project, sync::resolve_mutation_project(db, change.project, payload));
  return rules::normalize_project_name(project);
}

// The entity as a set-aside row records it: the word, and "/" with the op unless that is
// "upsert", so that a replay routes it as it came and an unsupported pair stays unsupported.
std::string parked_entity(const SyncMutationRow& change) {
  std::string entity(util::trim(change.entity));
  const std::string_view op = util::trim(change.op);
  if (op != sync::kOpUpsert) {
    entity += '/';
    entity += op;
  }
  return entity;
}

std::string_view entity_word(std::string_view parked) { return parked.substr(0, parked.find('/')); }

// Rows of these stand for one row each, so a later change of the same row takes the place of
// an earlier one set aside.
bool keyed_by_row(std::string_view entity) {
  return entity == sync::kEntityObservation || entity == sync::kEntityPrompt || entity == sync::kEntitySession ||
         entity == sync::kEntityRelation;
}

std::string seq_key(const SyncMutationRow& change) {
  std::string key = std::string(kSeqKeyPrefix) + std::to_string(change.seq);
  const std::string_view entity_key = util::trim(change.entity_key);
  if (!entity_key.empty()) {
    key += ':';
    key += entity_key;
  }
  return key;
}

// The entity key a set-aside row was pulled with.
std::string entity_key_of(std::string_view parked_key) {
  if (!parked_key.starts_with(kSeqKeyPrefix)) return std::string(parked_key);
  const auto colon = parked_key.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(parked_key.substr(colon + 1));
}

// Keeps a change that failed for good, with its error. A row of another kind already kept under
// the same key is never overwritten: the new one goes under its seq.
std::expected<void, StoreError> park_dead(Db& db, const SyncMutationRow& change, const std::string& error) {
  const std::string entity = parked_entity(change);
  const std::string_view key = util::trim(change.entity_key);
  std::string parked_key = key.empty() || !keyed_by_row(entity_word(entity)) ? seq_key(change) : std::string(key);
  std::optional<std::string> held;
  VELTO_TRY(held, store::query_row(db, kParkedEntity, {parked_key}, [](const Row& r) { return r.text(0); }));
  if (held && entity_word(*held) != entity_word(entity)) parked_key = seq_key(change);
  platform::log_event(platform::LogLevel::Warn, kLogTarget, "a pulled change failed and was set aside",
                      {{"entity", entity}, {"entity_key", parked_key}, {"error", error}});
  return store::execute(db, kParkDead, {parked_key, entity, change.payload, error});
}

// A pulled change of a row under a project is the server's word on that row there: what a
// pulled rename carried for it is not sent, unless it is a later revision of the memory, a
// repeat the pulled copy has not counted, or a deletion that a live copy must not undo.
std::expected<void, StoreError> drop_carried_by(Db& db, const SyncMutationRow& change, const std::string& project) {
  const std::string_view entity = util::trim(change.entity);
  const std::string key(util::trim(change.entity_key));
  if (project.empty() || key.empty()) return {};
  bool carried = false;
  VELTO_TRY(carried, sync::holds_carried(db, project, entity, key));
  if (!carried) return {};
  std::optional<std::int64_t> revision;
  std::optional<sync::MemoryCounts> counts;
  if (entity == sync::kEntityObservation) {
    sync::SyncObservationPayload p;
    VELTO_TRY(p, decode_observation_payload(change.payload));
    if (!is_delete(util::trim(change.op), p.hard_delete, p.deleted, p.deleted_at))
      counts = sync::MemoryCounts{p.revision_count, p.duplicate_count};
  } else if (entity == sync::kEntityObservationVersion) {
    sync::SyncObservationVersionPayload p;
    VELTO_TRY(p, decode_observation_version_payload(change.payload));
    revision = p.revision;
  }
  return sync::drop_carried(db, project, entity, key, revision, counts);
}

// What a page writes once, before it commits: the pull positions and the watermark, each only
// ever raised to the largest seq (a change of the page reads a position only to compare it with
// its own seq, which is above every seq noted before it), and the review dates of the memories
// pulled back as they are held (written before any later change of the same memory).
struct PageWrites {
  std::map<std::string, std::int64_t> positions;
  std::int64_t watermark = 0;
  std::int64_t last_seq = 0;
  ReviewFixes reviews;
  // Local edits of memories replaced by newer pulled copies, of the changes kept so far.
  std::int64_t replaced_edits = 0;
  // Whether rows a pulled rename carried are pending, looked up once (and again after a rename):
  // without them no change needs to look for its own.
  std::optional<bool> carried;

  // Whether parked relations wait to be tried, looked up once and again after a change that may
  // have parked one (a relation, a rename, one set aside) or tried them: without them the changes
  // have none to try.
  std::optional<bool> parked;

  std::expected<bool, StoreError> any_parked(Db& db) {
    if (!parked) VELTO_TRY(parked, relations_waiting(db));
    return *parked;
  }

  std::expected<bool, StoreError> any_carried(Db& db) {
    if (!carried) {
      std::vector<std::string> projects;
      VELTO_TRY(projects, sync::carried_projects(db));
      carried = !projects.empty();
    }
    return *carried;
  }

  void note(std::optional<std::string> position, std::int64_t seq) {
    if (position) {
      std::int64_t& at = positions[*position];
      at = std::max(at, seq);
    }
    watermark = std::max(watermark, seq);
  }

  std::expected<void, StoreError> write(Db& db, std::string_view target) {
    VELTO_CHECK(reviews.write(db));
    for (const auto& [key, seq] : positions) VELTO_CHECK(sync::raise_pull_position(db, key, seq));
    if (watermark > 0) VELTO_CHECK(sync::raise_pull_watermark(db, target, watermark));
    positions.clear();
    watermark = 0;
    return {};
  }
};

// Applies the change inside a savepoint, with the parked relations it may let in; a failure of its
// own is turned into a dead row. What it raises is noted in `raises`. A transient failure undoes
// all of it and is returned.
std::expected<PulledOutcome, StoreError> apply_in_scope(Db& db, std::string_view target, const SyncMutationRow& change,
                                                        const util::JsonCursor* payload, std::size_t max_text_bytes,
                                                        const PullScope& scope, PageWrites& raises) {
  const bool rename = util::trim(change.entity) == sync::kEntityProjectRename;
  // A seq not above the last one noted may compare with a position the notes have not written; a
  // rename, or a later change of a memory with a review date noted, meets the rows as written.
  if (change.seq <= raises.last_seq || rename || raises.reviews.names(util::trim(change.entity_key)))
    VELTO_CHECK(raises.write(db, target));
  raises.last_seq = change.seq;
  ReviewFixes reviews;              // this change's, kept only when it is
  std::int64_t replaced_edits = 0;  // likewise
  auto opened = detail::Savepoint::open(db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<detail::Savepoint> savepoint(std::move(*opened));

  std::optional<std::string> position;  // the project whose position the change raises
  auto outcome = [&]() -> std::expected<PulledOutcome, StoreError> {
    const Pulled pulled{target, change.seq, &scope, &reviews, payload, &replaced_edits};
    if (rename) {
      raises.carried.reset();
      Routed routed = Routed::Applied;
      VELTO_TRY(routed, route(db, change, max_text_bytes, nullptr, &pulled));
      return routed == Routed::AlreadyApplied ? PulledOutcome::AlreadyApplied : PulledOutcome::Applied;
    }
    Reach reach;
    reach.every_project = scope.every_project;
    VELTO_TRY(reach.project, change_project(db, change));
    if (!reach.project.empty()) {
      std::int64_t own = 0;
      VELTO_TRY(own, sync::pulled_seq(db, position_key(target, reach.project)));
      if (change.seq <= own) return PulledOutcome::AlreadyApplied;
    }
    VELTO_TRY(position, position_of(db, scope, reach.project));
    if (!position) {
      log_skip("a pulled change of a project not synced here was skipped", change, reach.project);
      return PulledOutcome::Skipped;
    }
    if (*position != reach.project) {
      std::int64_t every = 0;
      VELTO_TRY(every, sync::pulled_seq(db, position_key(target, *position)));
      if (change.seq <= every) return PulledOutcome::AlreadyApplied;
    }
    Routed routed = Routed::Applied;
    VELTO_TRY(routed, route(db, change, max_text_bytes, &reach, &pulled));
    if (routed == Routed::Skipped) {
      log_skip("a pulled change naming a row of a project not synced here was skipped", change, reach.project);
      return PulledOutcome::Skipped;
    }
    const std::string_view entity = util::trim(change.entity);
    const std::string_view key = util::trim(change.entity_key);
    if (!key.empty() && keyed_by_row(entity) && entity != sync::kEntityRelation) {
      // Looked for first: a write, even of no row, costs a sync of the full-text indexes.
      bool superseded = false;
      VELTO_TRY(superseded,
                store::query_required_row(db, kHoldsSuperseded, {key, entity}, [](const Row& r) { return r.flag(0); }));
      if (superseded) VELTO_CHECK(store::execute(db, kDropSuperseded, {key, entity}));
    }
    bool carried = false;
    VELTO_TRY(carried, raises.any_carried(db));
    if (carried) VELTO_CHECK(drop_carried_by(db, change, reach.project));
    return PulledOutcome::Applied;
  }();
  if (!outcome) {
    if (is_transient_failure(outcome.error())) return std::unexpected(std::move(outcome.error()));
    savepoint->rollback();
    savepoint.reset();
    reviews = ReviewFixes();
    replaced_edits = 0;
    auto reopened = detail::Savepoint::open(db);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    savepoint.emplace(std::move(*reopened));
    // One bad change must not stop every later one: it is kept with its error instead.
    VELTO_CHECK(park_dead(db, change, outcome.error().message()));
    outcome = PulledOutcome::Parked;
  }
  if (*outcome == PulledOutcome::AlreadyApplied) {
    VELTO_CHECK(savepoint->release());
    return *outcome;
  }
  if (*outcome == PulledOutcome::Parked || rename || util::trim(change.entity) == sync::kEntityRelation)
    raises.parked.reset();
  bool waiting = false;
  VELTO_TRY(waiting, raises.any_parked(db));
  if (waiting) {
    VELTO_CHECK(reapply_deferred_relations(db, max_text_bytes, scope.every_project));
    raises.parked.reset();
  }
  VELTO_CHECK(savepoint->release());
  raises.reviews.take(std::move(reviews));
  raises.replaced_edits += replaced_edits;
  raises.note(position ? std::optional<std::string>(position_key(target, *position)) : std::nullopt, change.seq);
  return *outcome;
}

SyncMutationRow change_of(const store::DeferredMutation& row) {
  SyncMutationRow change;
  const auto slash = row.entity.find('/');
  change.entity = row.entity.substr(0, slash);
  change.op = slash == std::string::npos ? std::string(sync::kOpUpsert) : row.entity.substr(slash + 1);
  change.entity_key = entity_key_of(row.sync_id);
  change.payload = row.payload;
  change.source = std::string(sync::kSourceRemote);
  return change;
}

enum class Replayed { Applied, StillDeferred, Dead };

// One set-aside change once more, in the caller's transaction. A relation goes the way of
// parked relations; anything else is routed as the pull would, within what syncs here now.
std::expected<Replayed, StoreError> replay_one(Db& db, const store::DeferredMutation& row,
                                               const SyncMutationRow& change, std::size_t max_text_bytes,
                                               std::string& error) {
  const std::string_view entity = util::trim(change.entity);
  const std::string_view op = util::trim(change.op);
  if (!supported(entity, op)) {
    error = unsupported(entity, op).message();
    return Replayed::Dead;
  }
  if (entity == sync::kEntityRelation) {
    VELTO_CHECK(apply_relation_payload(db, change, max_text_bytes, false));
    // Parked again when its memories are still missing; a row left dead was kept under a key
    // other than the relation's own, and the relation is in all the same.
    std::optional<std::string> status;
    VELTO_TRY(status, store::query_row(db, kParkedStatus, {row.sync_id}, [](const Row& r) { return r.text(0); }));
    if (status == kStatusDeferred) {
      error = std::string(kMemoriesStillMissing);
      return Replayed::StillDeferred;
    }
    if (status) VELTO_CHECK(store::execute(db, kDropParked, {row.sync_id}));
    return Replayed::Applied;
  }
  Reach reach;
  if (entity != sync::kEntityProjectRename) {
    VELTO_TRY(reach.project, change_project(db, change));
    bool ours = false;
    VELTO_TRY(ours, synced_here(db, reach.project, false));
    if (!ours) {
      error = "its project " + (reach.project.empty() ? std::string("(none)") : reach.project) +
              " is not synced here; enrol it and replay again";
      return Replayed::Dead;
    }
  }
  Routed routed = Routed::Applied;
  VELTO_TRY(routed,
            route(db, change, max_text_bytes, entity == sync::kEntityProjectRename ? nullptr : &reach, nullptr));
  if (routed == Routed::Skipped) {
    error = "the row it names belongs to a project that is not synced here";
    return Replayed::Dead;
  }
  VELTO_CHECK(store::execute(db, kDropParked, {row.sync_id}));
  return Replayed::Applied;
}

// One set-aside row tried again: true when it applied, false when it stays set aside with its new
// error, none when a pull applied or replaced it since it was read.
std::expected<std::optional<bool>, StoreError> replay_row(store::Store& store, const store::DeferredMutation& row,
                                                          std::size_t max_text_bytes) {
  std::string error;
  {
    auto tx = store::begin_write(store);
    if (!tx) return std::unexpected(std::move(tx.error()));
    bool unchanged = false;
    VELTO_TRY(unchanged, store::query_required_row(tx->db(), kDeadRowUnchanged, {row.sync_id, row.entity, row.payload},
                                                   [](const Row& r) { return r.flag(0); }));
    if (!unchanged) return std::nullopt;
    auto replayed = replay_one(tx->db(), row, change_of(row), max_text_bytes, error);
    if (replayed && *replayed == Replayed::Applied) {
      VELTO_CHECK(store::commit_transaction(std::move(*tx)));
      return true;
    }
    if (!replayed) {
      if (is_transient_failure(replayed.error())) return std::unexpected(std::move(replayed.error()));
      error = replayed.error().message();
    }
  }
  // Whatever the attempt wrote went with its transaction; the row records the new error.
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  VELTO_CHECK(update_deferred_mutation(tx->db(), row.sync_id, row.retry_count + 1, true, error));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return false;
}

}  // namespace

PullScope pull_scope(std::span<const std::string> allowed_projects) {
  return PullScope{sync::allows_every_project(allowed_projects), std::nullopt};
}

std::expected<PullPlan, StoreError> plan_pull(store::Store& store, std::string_view target_key,
                                              std::span<const std::string> allowed_projects) {
  std::string key;
  VELTO_TRY(key, sync::checked_target_key(target_key));
  sync::SyncTargetState state;
  VELTO_TRY(state, sync::ensure_sync_target(store, key));
  std::vector<std::string> enrolled;
  VELTO_TRY(enrolled, sync::enrolled_projects(store));
  PullPlan plan;
  plan.scope.every_project = sync::allows_every_project(allowed_projects);
  plan.scope.projects.emplace(enrolled.begin(), enrolled.end());
  if (plan.scope.every_project) plan.scope.projects->insert(std::string(kEveryProjectPosition));
  plan.cursor = state.last_pulled_seq;
  auto use = store.use();
  for (const std::string& project : *plan.scope.projects) {
    std::int64_t position = 0;
    VELTO_TRY(position, sync::pulled_seq(use.db(), position_key(key, project)));
    plan.positions[project] = position;
    plan.cursor = std::min(plan.cursor, position);
  }
  return plan;
}

bool pulled_before(const PullPlan& plan, const SyncMutationRow& change) {
  if (util::trim(change.entity) == sync::kEntityProjectRename) return false;
  const std::string project = rules::normalize_project_name(change.project);
  if (project.empty()) return false;
  auto at = plan.positions.find(project);
  if (at == plan.positions.end() && plan.scope.every_project)
    at = plan.positions.find(std::string(kEveryProjectPosition));
  if (at == plan.positions.end()) return true;
  return change.seq <= at->second;
}

std::expected<PulledOutcome, StoreError> apply_pulled_change(store::Store& store, std::string_view target_key,
                                                             const SyncMutationRow& change, const PullScope& scope) {
  std::vector<PulledOutcome> outcomes;
  VELTO_TRY(outcomes, apply_pulled_page(store, target_key, std::span(&change, 1), scope));
  return outcomes.front();
}

std::expected<std::vector<PulledOutcome>, StoreError> apply_pulled_page(
    store::Store& store, std::string_view target_key, std::span<const SyncMutationRow> changes, const PullScope& scope,
    std::span<const util::JsonCursor* const> payloads, std::int64_t* replaced_edits) {
  std::string key;
  VELTO_TRY(key, sync::checked_target_key(target_key));
  for (const SyncMutationRow& change : changes)
    if (change.seq < 1) return std::unexpected(store::invalid_parameter(std::string(kPulledSeqNotPositive)));
  if (!payloads.empty() && payloads.size() != changes.size())
    return std::unexpected(store::invalid_parameter(std::string(kPageTokensMismatch)));
  std::vector<PulledOutcome> outcomes;
  if (changes.empty()) return outcomes;
  const std::size_t max_text_bytes = store.options().max_text_bytes;

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  VELTO_CHECK(sync::ensure_target_row(db, key));
  PageWrites raises;
  bool applied_any = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const SyncMutationRow& change = changes[i];
    auto outcome =
        apply_in_scope(db, key, change, payloads.empty() ? nullptr : payloads[i], max_text_bytes, scope, raises);
    if (!outcome) {
      // What came before it in the page stays applied, as if each had been committed alone; a
      // transaction SQLite already rolled back has nothing left to keep.
      if (!applied_any || !db.in_transaction()) return std::unexpected(std::move(outcome.error()));
      VELTO_CHECK(raises.write(db, key));
      VELTO_CHECK(store::commit_transaction(std::move(*tx)));
      if (replaced_edits != nullptr) *replaced_edits += raises.replaced_edits;
      return std::unexpected(std::move(outcome.error()));
    }
    applied_any = applied_any || *outcome != PulledOutcome::AlreadyApplied;
    outcomes.push_back(*outcome);
  }
  // A page of changes all applied before writes nothing: dropping the transaction rolls back
  // even the target row just ensured.
  if (!applied_any) return outcomes;
  VELTO_CHECK(raises.write(db, key));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  if (replaced_edits != nullptr) *replaced_edits += raises.replaced_edits;
  return outcomes;
}

std::expected<void, StoreError> finish_pull(store::Store& store, std::string_view target_key, const PullPlan& plan,
                                            std::int64_t cursor) {
  std::string key;
  VELTO_TRY(key, sync::checked_target_key(target_key));
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  VELTO_CHECK(sync::finish_pull_watermark(db, key, cursor));
  for (const auto& [project, position] : plan.positions) {
    if (position >= cursor) continue;
    // A project unenrolled meanwhile keeps the position it had: enrolled again, it is pulled
    // from there.
    if (project != kEveryProjectPosition || !plan.scope.every_project) {
      bool enrolled = false;
      VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
      if (!enrolled) continue;
    }
    VELTO_CHECK(sync::raise_pull_position(db, position_key(key, project), cursor));
  }
  // Carried rows go out once this pull has walked their project's changes to the end; those of
  // a project enrolled since it began wait for the pull that does.
  std::vector<std::string> carried;
  VELTO_TRY(carried, sync::carried_projects(db));
  for (const std::string& project : carried) {
    bool walked = plan.scope.every_project || plan.positions.contains(project);
    if (!walked) {
      bool enrolled = false;
      VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
      walked = !enrolled;
    }
    if (walked) VELTO_CHECK(sync::release_carried(db, project));
  }
  return store::commit_transaction(std::move(*tx));
}

std::expected<void, StoreError> apply_pulled_mutation(Db& db, const SyncMutationRow& change,
                                                      std::size_t max_text_bytes) {
  auto routed = route(db, change, max_text_bytes, nullptr, nullptr);
  if (!routed) return std::unexpected(std::move(routed.error()));
  return {};
}

std::expected<DeferredRetryOutcome, StoreError> replay_deferred_mutations(store::Store& store) {
  // Read first, so a relation the retry pass below gives up is not tried twice.
  std::vector<store::DeferredMutation> dead;
  VELTO_TRY(dead, list_deferred_mutations(store, {std::string(kStatusDead), std::nullopt, 0}));
  DeferredRetryOutcome outcome;
  VELTO_TRY(outcome, retry_deferred_relations(store, false));
  const std::size_t max_text_bytes = store.options().max_text_bytes;
  for (const store::DeferredMutation& row : dead) {
    std::optional<bool> applied;
    VELTO_TRY(applied, replay_row(store, row, max_text_bytes));
    if (!applied) continue;
    ++outcome.retried;
    ++(*applied ? outcome.succeeded : outcome.dead);
  }
  return outcome;
}

}  // namespace velto::pull

/*
 * Applies pulled deletions to the rows held here, and brings back a bare session when a pulled
 * write needs one that is missing. delete_observation finds the memory with local_memory, asks
 * reaches whether the change may touch it, then deletes the row for good or marks it deleted;
 * false means out of reach, not failure. ensure_session and drop_unused_session go around a pulled
 * write: the bool from the first is handed to the second, so a session that was here before stays.
 * delete_session gives way to later writes and journals the session again.
 */
#include "pull/deletes.hpp"

#include <fmt/format.h>

#include "memory/copy_order.hpp"
#include "memory/delete.hpp"
#include "memory/prompt_rows.hpp"
#include "memory/review.hpp"
#include "memory/session_rows.hpp"
#include "platform/log.hpp"
#include "pull/reach.hpp"
#include "pull/upserts.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "sync/changes.hpp"
#include "sync/journal.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::pull {

using detail::holds;
using detail::kLogTarget;
using detail::Reach;
using detail::reaches;
using store::Db;
using store::Row;
using store::StoreError;

namespace {

// Two forms of the project come back: the column as stored, and one that falls back to the
// session's when the column is NULL or ''. A memory with a NULL project in a session of "app"
// reads as NULL and "app". The LEFT JOIN keeps a memory whose session row is missing.
constexpr std::string_view kMemoryOfSyncId =
    "SELECT o.id, o.project, coalesce(nullif(o.project, ''), s.project, '') FROM observations o "
    "LEFT JOIN sessions s ON s.id = o.session_id WHERE o.sync_id = ?1 ORDER BY o.id DESC LIMIT 1";
constexpr std::string_view kSessionExists = "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)";
// One memory or prompt is enough. Deletion marks are not looked at, so a memory that was deleted
// softly still keeps its session.
constexpr std::string_view kSessionInUse =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1)";
constexpr std::string_view kOwnSessionDelete =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE entity = 'session' AND entity_key = ?1 AND op = 'delete' "
    "AND source = 'local')";

std::string deletion_time(const std::optional<std::string>& deleted_at) {
  if (deleted_at && !util::is_blank(*deleted_at)) return *deleted_at;
  return memory::store_time_now();
}

// The time of a pulled memory's deletion: the payload's, which must read as a time (set aside
// otherwise, as any pulled time that is none), else the time of receipt.
std::expected<std::string, StoreError> memory_deletion_time(const std::optional<std::string>& deleted_at) {
  if (deleted_at && !util::is_blank(*deleted_at) && !memory::is_time(*deleted_at))
    return std::unexpected(store::invalid_parameter(fmt::format(kPulledTimeNotATime, "deleted_at", *deleted_at)));
  return deletion_time(deleted_at);
}

}  // namespace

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

std::expected<bool, StoreError> delete_observation(Db& db, const sync::SyncObservationPayload& p, const Reach* reach) {
  if (util::is_blank(p.sync_id)) return true;
  std::string deleted_at;
  // Read before the lookup, so a time that is none fails the change even when the memory is not
  // held here.
  VELTO_TRY(deleted_at, memory_deletion_time(p.deleted_at));
  std::optional<LocalMemory> local;
  VELTO_TRY(local, local_memory(db, p.sync_id));
  if (!local) {
    if (p.hard_delete) VELTO_CHECK(memory::purge_observation_traces(db, p.sync_id, deleted_at));
    return true;
  }
  bool reachable = false;
  // Reach is judged by the effective project: a memory with no project of its own counts under its
  // session's.
  VELTO_TRY(reachable, reaches(db, reach, local->effective));
  if (!reachable) return false;
  if (p.hard_delete) {
    // A hard deletion wins over every copy, under whichever project this machine holds the memory.
    VELTO_CHECK(relations::orphan_relations_of(db, p.sync_id));
    VELTO_CHECK(memory::purge_observation_traces(db, p.sync_id, deleted_at));
    VELTO_CHECK(memory::hard_delete_memory_row(db, local->id));
    return true;
  }
  // Here the memory's own project is compared, not the effective one: a memory with a NULL project
  // in a session of "app" is left alone by a payload naming "app". The result is still true, since
  // the change was within reach and is settled.
  const std::string payload_project = p.project ? rules::normalize_project_name(*p.project) : std::string();
  if (rules::normalize_project_name(local->project) != payload_project) return true;
  // A deletion sent without the memory's copy (by an older peer) carries nothing to order it by:
  // it marks the copy held here deleted at its time, as that peer did.
  VELTO_CHECK(memory::soft_delete_memory_row(db, local->id, deleted_at));
  return true;
}

std::expected<void, StoreError> delete_prompt(Db& db, const sync::SyncPromptPayload& p) {
  if (util::is_blank(p.sync_id)) return {};
  // No lookup comes first, so the tombstone is written even when no prompt of this sync id is held
  // here.
  VELTO_CHECK(memory::delete_prompt_rows_of_sync_id(db, p.sync_id));
  const std::string deleted_at = deletion_time(p.deleted_at);
  return memory::upsert_prompt_deletion(db, {.sync_id = p.sync_id,
                                             .session_id = p.session_id,
                                             .project = util::view_of(p.project).value_or(std::string_view()),
                                             .deleted_at = deleted_at});
}

std::expected<bool, StoreError> ensure_session(Db& db, std::string_view id, const std::string& project,
                                               std::string_view written_at) {
  // A blank id makes nothing and reports false, as an existing session does, so
  // drop_unused_session then does nothing.
  if (util::is_blank(id)) return false;
  bool exists = false;
  VELTO_TRY(exists, holds(db, kSessionExists, id));
  if (exists) return false;
  // The bare session starts at the time of the write that needs it; a blank time becomes the time
  // of receipt.
  const std::string started = util::is_blank(written_at) ? memory::store_time_now() : std::string(written_at);
  VELTO_CHECK(memory::insert_session_row(db, {.id = id, .project = project, .directory = "", .started_at = started}));
  return true;
}

// `made` has to be what ensure_session returned for the same id; with false, even an empty session
// stays, because it was not made for this write.
std::expected<void, StoreError> drop_unused_session(Db& db, std::string_view id, bool made) {
  if (!made) return {};
  return memory::delete_unused_session_row(db, id);
}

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
  // Without this check the machine would answer its own delete, coming back from the server, by
  // journaling the session anew.
  VELTO_TRY(own, holds(db, kOwnSessionDelete, trimmed));
  if (own) return {};
  store::Session session;
  VELTO_TRY(session, store::get_session(db, trimmed));
  platform::log_event(platform::LogLevel::Info, kLogTarget,
                      "a pulled session delete was superseded by later writes into the session",
                      {{"session_id", trimmed}});
  // With a reach the session is journaled under the reach's project, without one under its own,
  // normalized.
  const std::string project = reach ? reach->project : rules::normalize_project_name(session.project);
  return sync::enqueue_session_upsert(db, trimmed, session, project);
}

}  // namespace velto::pull

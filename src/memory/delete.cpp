// Deleting a memory: the soft mark, the hard removal with its traces, and the delete entry.

#include "memory/delete.hpp"

#include <nlohmann/json.hpp>

#include "memory/copy_order.hpp"
#include "memory/review.hpp"
#include "memory/save.hpp"
#include "memory/write_support.hpp"
#include "relations/relations.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "sync/journal.hpp"
#include "util/json_reader.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::StoreError;

// The row statements of every deletion of memories, one for each key a deletion goes by. A soft
// deletion gives updated_at the deletion's own time, the one in deleted_at and in the journaled
// delete, so a row deleted here and its copy deleted by the pulled change read alike. The bulk
// ones pass over memories deleted before, which keep their own time.
constexpr std::string_view kSoftDeleteByIdSql =
    "UPDATE observations SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kSoftDeleteBySyncIdSql =
    "UPDATE observations SET deleted_at = ?1, updated_at = ?1 WHERE sync_id = ?2";
constexpr std::string_view kSoftDeleteBySessionSql =
    "UPDATE observations SET deleted_at = ?1, updated_at = ?1 WHERE session_id = ?2 AND deleted_at IS NULL";
constexpr std::string_view kSoftDeleteByProjectSql =
    "UPDATE observations SET deleted_at = ?1, updated_at = ?1 WHERE ifnull(project, '') = ?2 AND deleted_at IS NULL";
constexpr std::string_view kHardDeleteByIdSql = "DELETE FROM observations WHERE id = ?1";
constexpr std::string_view kHardDeleteBySessionSql = "DELETE FROM observations WHERE session_id = ?1";
constexpr std::string_view kHardDeleteByProjectSql = "DELETE FROM observations WHERE ifnull(project, '') = ?1";
constexpr std::string_view kDropVersionsSql = "DELETE FROM observation_versions WHERE observation_sync_id = ?1";
// A pending upsert of a memory being hard-deleted would recreate it on every other machine,
// with its text already cut away; only what was already sent is kept, stripped.
constexpr std::string_view kDropPendingUpsertsSql =
    "DELETE FROM sync_mutations WHERE entity_key = ?1 AND entity IN (?2, ?3) AND op = 'upsert' AND acked_at IS NULL";
constexpr std::string_view kJournalOfMemorySql =
    "SELECT seq, payload FROM sync_mutations WHERE entity_key = ?1 AND entity IN (?2, ?3)";
constexpr std::string_view kRewritePayloadSql = "UPDATE sync_mutations SET payload = ?1 WHERE seq = ?2";
// A tombstone keeps the deletion's own time, in the store's form, and of two deletions the later.
constexpr std::string_view kTombstoneSql =
    "INSERT INTO observation_deletions (sync_id, deleted_at) VALUES (?1, ?2) "
    "ON CONFLICT(sync_id) DO UPDATE SET deleted_at = max(deleted_at, excluded.deleted_at)";

bool kept_member(std::string_view key) {
  for (std::string_view k : kPurgeKeptMembers) {
    if (k == key) return true;
  }
  return false;
}

nlohmann::ordered_json payload_object(std::string_view payload) {
  auto parsed = util::parse_json(payload);
  if (parsed && parsed->is_string()) parsed = util::parse_json(parsed->get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return nlohmann::ordered_json::object();
  return std::move(*parsed);
}

// Marks the live memory deleted at a time stamped after its copy's (so that the deletion follows
// the copy it was made on, on every machine) and journals it with its whole copy.
std::expected<void, StoreError> soft_delete_in_place(Db& db, const store::Observation& memory) {
  VELTO_CHECK(soft_delete_memory_row(db, memory.id, stamp_after(memory.updated_at)));
  store::Observation deleted;
  VELTO_TRY(deleted, store::load_observation(db, memory.id));
  return sync::enqueue_observation_soft_delete(db, deleted);
}

}  // namespace

std::string purged_payload(std::string_view payload, std::string_view sync_id) {
  const nlohmann::ordered_json object = payload_object(payload);
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (kept_member(it.key())) kept[it.key()] = it.value();
  }
  if (!kept.contains("sync_id")) kept["sync_id"] = util::json_string_value(sync_id);
  return util::json_text(kept);
}

std::expected<void, StoreError> purge_observation_traces(Db& db, std::string_view sync_id,
                                                         std::string_view deleted_at) {
  if (sync_id.empty()) return {};
  VELTO_CHECK(store::execute(db, kDropVersionsSql, {sync_id}));
  VELTO_CHECK(
      store::execute(db, kDropPendingUpsertsSql, {sync_id, sync::kEntityObservation, sync::kEntityObservationVersion}));

  struct Entry {
    std::int64_t seq = 0;
    std::string payload;
  };
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(db, kJournalOfMemorySql,
                                       {sync_id, sync::kEntityObservation, sync::kEntityObservationVersion}));
  // Every row is read before the first rewrite: both run on this one connection.
  std::vector<Entry> entries;
  VELTO_TRY(entries, store::read_rows(std::move(stmt), [](const store::Row& r) -> std::expected<Entry, StoreError> {
              auto seq = r.integer(0);
              if (!seq) return std::unexpected(std::move(seq.error()));
              auto payload = r.lenient_text(1);
              if (!payload) return std::unexpected(std::move(payload.error()));
              return Entry{*seq, payload->value_or(std::string())};
            }));
  for (const Entry& e : entries) {
    const std::string cut = purged_payload(e.payload, sync_id);
    if (cut != e.payload) VELTO_CHECK(store::execute(db, kRewritePayloadSql, {cut, e.seq}));
  }
  const ComparableTime at = comparable_time(deleted_at);
  return store::execute(db, kTombstoneSql, {sync_id, at.is_time ? at.text : store_time_now()});
}

std::expected<void, StoreError> soft_delete_memory_row(Db& db, std::int64_t id, std::string_view deleted_at) {
  return store::execute(db, kSoftDeleteByIdSql, {deleted_at, id});
}
std::expected<void, StoreError> soft_delete_memory_rows_of(Db& db, std::string_view sync_id,
                                                           std::string_view deleted_at) {
  return store::execute(db, kSoftDeleteBySyncIdSql, {deleted_at, sync_id});
}
std::expected<void, StoreError> soft_delete_session_memories(Db& db, std::string_view session_id,
                                                             std::string_view deleted_at) {
  return store::execute(db, kSoftDeleteBySessionSql, {deleted_at, session_id});
}
std::expected<void, StoreError> soft_delete_project_memories(Db& db, std::string_view project,
                                                             std::string_view deleted_at) {
  return store::execute(db, kSoftDeleteByProjectSql, {deleted_at, project});
}
std::expected<void, StoreError> hard_delete_memory_row(Db& db, std::int64_t id) {
  return store::execute(db, kHardDeleteByIdSql, {id});
}
std::expected<void, StoreError> hard_delete_session_memories(Db& db, std::string_view session_id) {
  return store::execute(db, kHardDeleteBySessionSql, {session_id});
}
std::expected<void, StoreError> hard_delete_project_memories(Db& db, std::string_view project) {
  return store::execute(db, kHardDeleteByProjectSql, {project});
}

std::expected<void, StoreError> delete_observation(store::Store& store, std::int64_t id,
                                                   std::optional<std::string_view> expected_project, bool hard) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  store::Observation memory;
  VELTO_TRY(memory, hard ? store::load_observation(db, id) : store::get_live_observation(db, id));
  VELTO_CHECK(check_expected_project(id, memory.project, expected_project));
  if (hard) {
    const std::string deleted_at = store_time_now();
    VELTO_CHECK(hard_delete_memory_row(db, id));
    VELTO_CHECK(relations::orphan_relations_of(db, memory.sync_id));
    VELTO_CHECK(purge_observation_traces(db, memory.sync_id, deleted_at));
    VELTO_CHECK(
        sync::enqueue_observation_delete(db, memory.sync_id, memory.session_id, memory.project, deleted_at, true));
  } else {
    // The memory was read live under this transaction's write lock, so the row is there to mark.
    VELTO_CHECK(soft_delete_in_place(db, memory));
  }
  return store::commit_transaction(std::move(*tx));
}

std::expected<std::uint64_t, store::StoreError> journal_bulk_observation_deletes(store::Db& db,
                                                                                 const std::vector<std::int64_t>& ids,
                                                                                 bool hard,
                                                                                 const std::string& deleted_at) {
  std::uint64_t journaled = 0;
  for (std::int64_t id : ids) {
    store::Observation memory;
    VELTO_TRY(memory, store::load_observation(db, id));
    if (!hard && memory.deleted_at) continue;
    if (hard) {
      VELTO_CHECK(relations::orphan_relations_of(db, memory.sync_id));
      VELTO_CHECK(purge_observation_traces(db, memory.sync_id, deleted_at));
      // A memory without a project of its own is filed under its session's.
      VELTO_CHECK(
          sync::enqueue_observation_delete(db, memory.sync_id, memory.session_id, memory.project, deleted_at, true));
    } else {
      // Each memory is marked here, at a time of its own after its copy's, which the caller's
      // bulk statement then passes over.
      VELTO_CHECK(soft_delete_in_place(db, memory));
    }
    ++journaled;
  }
  return journaled;
}

}  // namespace velto::memory

#include "relations/relation_rows.hpp"

#include <array>

#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::relations {
namespace {

using store::SqlValue;

// Every column of a RelationRow, bound ?1 to ?14 in its order; an empty time is the statement's
// now, as the columns' defaults give it.
#define VELTO_INSERT_RELATION                                                                             \
  "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, reason, evidence, confidence, " \
  "judgment_status, marked_by_actor, marked_by_kind, marked_by_model, session_id, created_at, updated_at) "
#define VELTO_RELATION_VALUES                                                                                 \
  "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, CASE WHEN ?13 = '' THEN datetime('now') ELSE ?13 END, " \
  "CASE WHEN ?14 = '' THEN datetime('now') ELSE ?14 END"
#define VELTO_INSERT_RELATION_ROW VELTO_INSERT_RELATION "VALUES (" VELTO_RELATION_VALUES ")"
constexpr std::string_view kInsertRowSql = VELTO_INSERT_RELATION_ROW;
constexpr std::string_view kInsertRowIfAbsentSql = VELTO_INSERT_RELATION
    "SELECT " VELTO_RELATION_VALUES
    " WHERE NOT EXISTS (SELECT 1 FROM memory_relations WHERE sync_id = ?1) AND EXISTS (SELECT 1 FROM observations "
    "WHERE sync_id = ?2) AND EXISTS (SELECT 1 FROM observations WHERE sync_id = ?3)";
// A held row is written only when the pulled one differs from it somewhere.
constexpr std::string_view kUpsertRowSql = VELTO_INSERT_RELATION_ROW
    " ON CONFLICT(sync_id) DO UPDATE SET "
    "source_id = excluded.source_id, target_id = excluded.target_id, relation = excluded.relation, "
    "reason = excluded.reason, evidence = excluded.evidence, confidence = excluded.confidence, "
    "judgment_status = excluded.judgment_status, marked_by_actor = excluded.marked_by_actor, "
    "marked_by_kind = excluded.marked_by_kind, marked_by_model = excluded.marked_by_model, "
    "session_id = excluded.session_id, updated_at = excluded.updated_at "
    "WHERE NOT (memory_relations.source_id IS excluded.source_id AND memory_relations.target_id IS excluded.target_id "
    "AND memory_relations.relation IS excluded.relation AND memory_relations.reason IS excluded.reason "
    "AND memory_relations.evidence IS excluded.evidence AND memory_relations.confidence IS excluded.confidence "
    "AND memory_relations.judgment_status IS excluded.judgment_status "
    "AND memory_relations.marked_by_actor IS excluded.marked_by_actor "
    "AND memory_relations.marked_by_kind IS excluded.marked_by_kind "
    "AND memory_relations.marked_by_model IS excluded.marked_by_model "
    "AND memory_relations.session_id IS excluded.session_id AND memory_relations.updated_at IS excluded.updated_at)";
#undef VELTO_INSERT_RELATION_ROW
#undef VELTO_RELATION_VALUES
#undef VELTO_INSERT_RELATION
// Bound as a RelationRow, ?1 the sync id of the row written over. A verdict written here over one
// held is dated after it (a second after the held time when that is ahead of this machine's
// clock, the held time when no later one can be written), so that the verdict made on top of
// another follows it on every machine, as the later one.
constexpr std::string_view kOverwriteRowSql =
    "UPDATE memory_relations SET source_id = ?2, target_id = ?3, relation = ?4, reason = ?5, evidence = ?6, "
    "confidence = ?7, judgment_status = ?8, marked_by_actor = ?9, marked_by_kind = ?10, marked_by_model = ?11, "
    "session_id = ?12, updated_at = CASE WHEN ?14 <> '' THEN ?14 WHEN datetime(updated_at) IS NULL THEN "
    "datetime('now') WHEN datetime(updated_at) >= '9999-12-31 23:59:59' THEN updated_at "
    "WHEN datetime(updated_at, '+1 second') > datetime('now') THEN datetime(updated_at, '+1 second') "
    "ELSE datetime('now') END WHERE sync_id = ?1";

// Bound as a RelationRow, ?15 the sync id of the row replaced.
constexpr std::string_view kReplaceRowSql =
    "UPDATE memory_relations SET sync_id = ?1, source_id = ?2, target_id = ?3, relation = ?4, reason = ?5, "
    "evidence = ?6, confidence = ?7, judgment_status = ?8, marked_by_actor = ?9, marked_by_kind = ?10, "
    "marked_by_model = ?11, session_id = ?12, created_at = CASE WHEN ?13 = '' THEN created_at ELSE ?13 END, "
    "updated_at = CASE WHEN ?14 = '' THEN datetime('now') ELSE ?14 END WHERE sync_id = ?15";

// The upkeep's forms touch the status or an end alone, and say when they did so.
// A memory gone for good orphans its relations where they are held, each keeping its own time, as
// every machine that takes the deletion does: the relations then read the same on each of them.
constexpr std::string_view kOrphanRelationsOfSql =
    "UPDATE memory_relations SET judgment_status = 'orphaned' WHERE (source_id = ?1 OR target_id = ?1) "
    "AND judgment_status IS NOT 'orphaned'";
constexpr std::string_view kOrphanCrossProjectSql =
    "UPDATE memory_relations SET judgment_status = 'orphaned', updated_at = datetime('now') "
    "WHERE judgment_status = 'pending' AND (source_id = ?1 OR target_id = ?1) AND ?2 <> '' "
    "AND EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = "
    "CASE WHEN memory_relations.source_id = ?1 THEN memory_relations.target_id "
    "ELSE memory_relations.source_id END "
    "AND ifnull(o.project, '') <> '' AND o.project <> ?2)";
constexpr std::string_view kOrphanOneSql =
    "UPDATE memory_relations SET judgment_status = 'orphaned', updated_at = datetime('now') WHERE id = ?1";
constexpr std::string_view kCarryOneSql =
    "UPDATE memory_relations SET source_id = iif(source_id = ?2, ?3, source_id), "
    "target_id = iif(target_id = ?2, ?3, target_id), updated_at = datetime('now') WHERE id = ?1";

SqlValue optional_value(std::optional<double> v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

std::array<SqlValue, 14> row_values(const RelationRow& row, std::string_view sync_id) {
  return {sync_id,
          row.source_id,
          row.target_id,
          row.relation,
          store::optional_text(row.reason),
          store::optional_text(row.evidence),
          optional_value(row.confidence),
          row.judgment_status,
          store::optional_text(row.marked_by_actor),
          store::optional_text(row.marked_by_kind),
          store::optional_text(row.marked_by_model),
          store::optional_text(row.session_id),
          row.created_at,
          row.updated_at};
}

}  // namespace

std::expected<void, StoreError> insert_relation_row(Db& db, const RelationRow& row) {
  return store::execute(db, kInsertRowSql, row_values(row, row.sync_id));
}

std::expected<bool, StoreError> insert_relation_row_if_absent(Db& db, const RelationRow& row) {
  VELTO_CHECK(store::execute(db, kInsertRowIfAbsentSql, row_values(row, row.sync_id)));
  return db.changes() > 0;
}

std::expected<void, StoreError> upsert_relation_row(Db& db, const RelationRow& row) {
  return store::execute(db, kUpsertRowSql, row_values(row, row.sync_id));
}

std::expected<void, StoreError> overwrite_relation_row(Db& db, std::string_view sync_id, const RelationRow& row) {
  return store::execute(db, kOverwriteRowSql, row_values(row, sync_id));
}

std::expected<void, StoreError> replace_relation_row(Db& db, std::string_view sync_id, const RelationRow& row) {
  const auto values = row_values(row, row.sync_id);
  std::vector<SqlValue> bound(values.begin(), values.end());
  bound.emplace_back(sync_id);
  return store::execute(db, kReplaceRowSql, bound);
}

std::expected<void, StoreError> orphan_relations_of(Db& db, std::string_view sync_id) {
  if (sync_id.empty()) return {};
  return store::execute(db, kOrphanRelationsOfSql, {sync_id});
}

std::expected<void, StoreError> orphan_cross_project_pending(Db& db, std::string_view sync_id,
                                                             std::string_view project) {
  if (sync_id.empty()) return {};
  return store::execute(db, kOrphanCrossProjectSql, {sync_id, project});
}

std::expected<void, StoreError> orphan_relation_row(Db& db, std::int64_t id) {
  return store::execute(db, kOrphanOneSql, {id});
}

std::expected<void, StoreError> carry_relation_row(Db& db, std::int64_t id, std::string_view from,
                                                   std::string_view to) {
  return store::execute(db, kCarryOneSql, {id, from, to});
}

}  // namespace velto::relations

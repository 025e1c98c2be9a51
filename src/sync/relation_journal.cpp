#include "sync/relation_journal.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "store/rows.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "sync/payloads.hpp"
#include "util/json_reader.hpp"

namespace velto::sync {

using store::Db;
using store::StoreError;

namespace {

constexpr std::string_view kProjectRelationsSql =
    "SELECT r.id, r.sync_id, ifnull(r.source_id, '') AS source_id, ifnull(r.target_id, '') AS target_id, r.relation, "
    "r.reason, r.evidence, r.confidence, r.judgment_status, r.marked_by_actor, r.marked_by_kind, r.marked_by_model, "
    "r.session_id, r.created_at, r.updated_at "
    "FROM memory_relations r "
    "JOIN observations src ON src.sync_id = r.source_id AND src.deleted_at IS NULL "
    "LEFT JOIN sessions src_session ON src_session.id = src.session_id "
    "JOIN observations tgt ON tgt.sync_id = r.target_id AND tgt.deleted_at IS NULL "
    "LEFT JOIN sessions tgt_session ON tgt_session.id = tgt.session_id "
    "WHERE r.judgment_status <> 'orphaned' "
    "AND LOWER(coalesce(nullif(src.project, ''), src_session.project, '')) = ?1 "
    "AND LOWER(coalesce(nullif(tgt.project, ''), tgt_session.project, '')) = ?1 "
    "ORDER BY datetime(r.created_at), r.sync_id";

// The relation wire record: all fifteen members, compact, filed under `project`.
std::string relation_wire_record(const store::Relation& relation, std::string_view project) {
  return util::json_text(relation_payload(relation_payload_of(relation, project)));
}

}  // namespace

std::expected<void, StoreError> enqueue_relation_upsert(Db& db, const store::Relation& relation,
                                                        std::string_view source_project,
                                                        std::string_view target_project) {
  const std::string_view tested = source_project.empty() ? target_project : source_project;
  // Looked up exactly as given: unlike the journal writer's gate, the empty project is not let
  // through here, so a relation between two projectless memories is never journaled.
  auto is_enrolled = has_enrolment_row(db, tested);
  if (!is_enrolled) return std::unexpected(std::move(is_enrolled.error()));
  if (!*is_enrolled) return {};
  return enqueue_sync_mutation(db, kEntityRelation, relation.sync_id, kOpUpsert,
                               relation_wire_record(relation, source_project), source_project);
}

namespace {

// The relations of the enrolled project as enrolment selects them, those `keep` accepts, each
// journaled under the project.
template <typename Keep>
std::expected<void, StoreError> enqueue_selected_relations(Db& db, std::string_view project, Keep keep) {
  if (project.empty()) return {};
  auto is_enrolled = has_enrolment_row(db, project);
  if (!is_enrolled) return std::unexpected(std::move(is_enrolled.error()));
  if (!*is_enrolled) return {};
  auto stmt = store::prepare_bound(db, kProjectRelationsSql, {project});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Every row is read before the first is journaled: the journal writes must not run while
  // the selection is still stepping over the same database.
  auto relations = store::read_rows(std::move(*stmt), store::relation_from_row);
  if (!relations) return std::unexpected(std::move(relations.error()));
  for (const store::Relation& r : *relations) {
    if (!keep(r)) continue;
    auto done =
        enqueue_sync_mutation(db, kEntityRelation, r.sync_id, kOpUpsert, relation_wire_record(r, project), project);
    if (!done) return done;
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> enqueue_project_relations(Db& db, std::string_view project) {
  return enqueue_selected_relations(db, project, [](const store::Relation&) { return true; });
}

std::expected<void, StoreError> enqueue_relations_touching(Db& db, std::string_view project,
                                                           const std::set<std::string>& sync_ids) {
  if (sync_ids.empty()) return {};
  return enqueue_selected_relations(db, project, [&](const store::Relation& r) {
    return sync_ids.contains(r.source_id) || sync_ids.contains(r.target_id);
  });
}

}  // namespace velto::sync

#pragma once
// The one writer of memory_relations: every form that makes, rewrites or settles a relation's
// row, over one column list. Each runs inside the caller's open write transaction, never commits
// and journals nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::relations {

using store::Db;
using store::StoreError;

// The word and status of a candidate that has no verdict yet, and the statuses a row moves to.
inline constexpr std::string_view kRelationPending = "pending";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusJudged = "judged";
inline constexpr std::string_view kStatusOrphaned = "orphaned";

// Every column of a relation's row as one write sets it, the texts referring to the caller's
// strings. The judge, the candidates, a pulled relation and an import each fill it, so that what a
// row holds cannot depend on which of them wrote it.
struct RelationRow {
  std::string_view sync_id{};
  std::string_view source_id{};
  std::string_view target_id{};
  std::string_view relation = kRelationPending;
  std::optional<std::string_view> reason{};
  std::optional<std::string_view> evidence{};
  std::optional<double> confidence{};
  std::string_view judgment_status = kStatusPending;
  std::optional<std::string_view> marked_by_actor{};
  std::optional<std::string_view> marked_by_kind{};
  std::optional<std::string_view> marked_by_model{};
  std::optional<std::string_view> session_id{};
  // Empty: the statement's own now.
  std::string_view created_at{};
  std::string_view updated_at{};
};

// Inserts the row; a relation of the same sync id already held fails the statement.
std::expected<void, StoreError> insert_relation_row(Db& db, const RelationRow& row);
// Inserts the row unless a relation of its sync id is held, and only while both of its memories
// have a row here; true when it went in.
std::expected<bool, StoreError> insert_relation_row_if_absent(Db& db, const RelationRow& row);
// A pulled relation: inserted, or written over the held row of its sync id (every column but the
// creation time) unless that row already holds it all.
std::expected<void, StoreError> upsert_relation_row(Db& db, const RelationRow& row);
// Over the relation of `sync_id`: every column of `row` but its sync id and its creation time; an
// empty time is a second after the held one when that is ahead of now, else now.
std::expected<void, StoreError> overwrite_relation_row(Db& db, std::string_view sync_id, const RelationRow& row);
// The relation of `sync_id` becomes `row` whole, its sync id and creation time too: another
// machine's verdict on the same pair that every machine keeps in its place.
std::expected<void, StoreError> replace_relation_row(Db& db, std::string_view sync_id, const RelationRow& row);

// ---- Upkeep: the status and ends of rows a memory's change leaves behind ----

// Every relation at either end of the memory becomes orphaned, keeping its time. An empty sync id
// does nothing.
std::expected<void, StoreError> orphan_relations_of(Db& db, std::string_view sync_id);

// After a revision: the memory's pending relations whose other memory has a non-empty project
// other than `project` become orphaned. An empty sync id or project does nothing.
std::expected<void, StoreError> orphan_cross_project_pending(Db& db, std::string_view sync_id,
                                                             std::string_view project);

// Relation `id` becomes orphaned.
std::expected<void, StoreError> orphan_relation_row(Db& db, std::int64_t id);
// Relation `id`'s end at memory `from` moves to memory `to`; its age and status stay.
std::expected<void, StoreError> carry_relation_row(Db& db, std::int64_t id, std::string_view from, std::string_view to);

}  // namespace velto::relations

// The baseline: brings a file with no schema version (new, from before versioning, or adopted)
// to version 1 by inspection. Every statement does nothing to a file already in that shape.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "rules/learnings.hpp"
#include "store/schema_sql.hpp"
#include "store/schema_steps.hpp"
#include "util/utf8.hpp"

namespace velto::store::schema {
namespace {

StoreError db_error(SqliteError e) { return StoreError::database(std::move(e)); }

// The result points into the caller's vector, so it holds only while that vector lives unchanged;
// a missing column gives nullptr.
const TableColumn* find_column(const std::vector<TableColumn>& columns, std::string_view name) {
  for (const TableColumn& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

struct ColumnAddition {
  SchemaTable table;
  SqlConstant column;
  SqlConstant definition;
};

// Stops at the first failure and hands it back; columns added before it are not taken out again
// here.
std::expected<void, StoreError> add_columns(Db& db, std::span<const ColumnAddition> additions) {
  for (const ColumnAddition& a : additions) {
    if (auto r = add_column_if_missing(db, a.table, a.column, a.definition); !r) return r;
  }
  return {};
}

// Columns that predate versioning, added before the id check so the rebuild can read them.
constexpr ColumnAddition kEarlyObservationColumns[] = {
    {SchemaTable::Observations, "sync_id", "TEXT"},
    {SchemaTable::Observations, "scope", "TEXT NOT NULL DEFAULT 'project'"},
    {SchemaTable::Observations, "topic_key", "TEXT"},
    {SchemaTable::Observations, "normalized_hash", "TEXT"},
    {SchemaTable::Observations, "revision_count", "INTEGER NOT NULL DEFAULT 1"},
    {SchemaTable::Observations, "duplicate_count", "INTEGER NOT NULL DEFAULT 1"},
    {SchemaTable::Observations, "last_seen_at", "TEXT"},
    {SchemaTable::Observations, "pinned", "BOOLEAN NOT NULL DEFAULT 0"},
    // SQLite cannot add a column whose default is datetime('now'); the backfill fills it.
    {SchemaTable::Observations, "updated_at", "TEXT NOT NULL DEFAULT ''"},
    {SchemaTable::Observations, "deleted_at", "TEXT"},
};

// These run after the observations rebuild, whose new table has none of the six observation
// columns listed here: added earlier, they would go away with the old table. The version-1 table
// text has no prompt_sync_id, so even a new file gets that column from this list.
constexpr ColumnAddition kLateColumns[] = {
    {SchemaTable::Observations, "review_after", "TEXT"},
    {SchemaTable::Observations, "prompt_sync_id", "TEXT"},
    {SchemaTable::Observations, "expires_at", "TEXT"},
    {SchemaTable::Observations, "embedding", "BLOB"},
    {SchemaTable::Observations, "embedding_model", "TEXT"},
    {SchemaTable::Observations, "embedding_created_at", "TEXT"},
    {SchemaTable::Prompts, "sync_id", "TEXT"},
    {SchemaTable::SyncMutations, "project", "TEXT NOT NULL DEFAULT ''"},
    {SchemaTable::SyncState, "reason_code", "TEXT"},
    {SchemaTable::SyncState, "reason_message", "TEXT"},
    {SchemaTable::MemoryRelations, "reason", "TEXT"},
    {SchemaTable::MemoryRelations, "evidence", "TEXT"},
    {SchemaTable::MemoryRelations, "confidence", "REAL"},
    {SchemaTable::MemoryRelations, "marked_by_actor", "TEXT"},
    {SchemaTable::MemoryRelations, "marked_by_kind", "TEXT"},
    {SchemaTable::MemoryRelations, "marked_by_model", "TEXT"},
    {SchemaTable::MemoryRelations, "session_id", "TEXT"},
    {SchemaTable::MemoryRelations, "superseded_at", "TEXT"},
    {SchemaTable::MemoryRelations, "superseded_by_relation_id", "INTEGER"},
    {SchemaTable::MemoryRelations, "created_at", "TEXT NOT NULL DEFAULT ''"},
    {SchemaTable::MemoryRelations, "updated_at", "TEXT NOT NULL DEFAULT ''"},
};

}  // namespace

// SQLite's ADD COLUMN has no IF NOT EXISTS form and fails on a duplicate name, so the live columns
// are read first. That check is what lets the baseline and the numbered steps call this again on a
// file that already has the column.
std::expected<void, StoreError> add_column_if_missing(Db& db, SchemaTable table, SqlConstant column,
                                                      SqlConstant definition) {
  auto columns = table_columns(db, table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (find_column(*columns, column.text)) return {};
  return exec_batch(
      db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", schema_table_name(table), column.text, definition.text));
}

// SQLite cannot change a primary key in place, so a table with the wrong key is copied into a new
// one that then takes its name.
std::expected<void, StoreError> rebuild_sync_chunks(Db& db) {
  auto columns = table_columns(db, SchemaTable::SyncChunks);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const TableColumn* target = find_column(*columns, "target_key");
  const TableColumn* chunk = find_column(*columns, "chunk_id");
  // The wanted key is target_key first and chunk_id second. A table keyed by chunk_id alone has it
  // at position 1 and is rebuilt.
  if (target && target->primary_key_position == 1 && chunk && chunk->primary_key_position == 2) return {};
  if (auto r = exec_batch(db, sql::kCreateSyncChunksNew); !r) return r;
  // A SELECT that names a missing column fails to prepare, so the copy text depends on whether the
  // old table has target_key at all.
  if (auto r = exec_batch(db, target ? sql::kCopySyncChunksWithTarget : sql::kCopySyncChunksWithoutTarget); !r) {
    return r;
  }
  return exec_batch(db, sql::kReplaceSyncChunks);
}

std::expected<void, StoreError> drop_stale_fts(Db& db) {
  auto stmt = Stmt::prepare(db, sql::kObservationsFtsHasTopicKey);
  if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  const bool has_topic_key = *row && stmt->column_int64(0) != 0;
  // Lets go of the statement before the batch below: SQLite refuses to drop a table while a read
  // is still open on the connection.
  stmt = Stmt();
  if (has_topic_key) return {};
  return exec_batch(db, sql::kRecreateLegacyObservationsFts);
}

// The order matters. Tables come first so that the column checks have something to read, early
// columns come before the rebuild that selects them, and late columns come before the backfill
// whose statements and triggers name them.
std::expected<void, StoreError> adopt_to_baseline(Db& db) {
  if (auto r = exec_batch(db, sql::kV1TableScript); !r) return r;
  if (auto r = add_columns(db, kEarlyObservationColumns); !r) return r;

  auto columns = table_columns(db, SchemaTable::Observations);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // A table with no id column is passed over here; one whose id is not the first key column is
  // rebuilt.
  if (const TableColumn* id = find_column(*columns, "id"); id && id->primary_key_position != 1) {
    if (auto r = exec_batch(db, sql::kRebuildObservations); !r) return r;
    // Rows that shared an id now have fresh ones, so index entries stored under the old rowids no
    // longer fit and the index is filled anew.
    if (auto r = exec_batch(db, sql::kRecreateLegacyObservationsFts); !r) return r;
  }

  if (auto r = add_columns(db, kLateColumns); !r) return r;
  if (auto r = rebuild_sync_chunks(db); !r) return r;
  if (auto r = drop_stale_fts(db); !r) return r;
  if (auto r = exec_batch(db, sql::kV1BackfillScript); !r) return r;
  return rebuild_fts_index(db);
}

std::expected<void, StoreError> run_adopted_data_script(Db& db) { return exec_batch(db, sql::kAdoptedDataScript); }

std::expected<void, StoreError> title_session_summaries(Db& db) {
  struct Retitle {
    std::int64_t id;
    std::string title;
  };
  // The new titles are gathered first and written after the read has ended, so no update changes
  // the table under an open cursor.
  std::vector<Retitle> retitles;
  {
    auto stmt = Stmt::prepare(db, sql::kSessionSummariesToTitle);
    if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db_error(std::move(row.error())));
      if (!*row) break;
      // Both views point into the current row and are good only until the next step; the title
      // below copies what it needs.
      const std::string_view project = stmt->column_bytes(1);
      const std::string_view content = stmt->column_bytes(2);
      // Bytes that are not text give no headline worth writing into a title.
      if (!util::is_valid_utf8(project) || !util::is_valid_utf8(content)) continue;
      std::optional<std::string> headline = rules::headline(content, 72);
      if (!headline) continue;
      // Project "api" with headline "Login fixed" gives "Session summary: api", an em dash, then
      // "Login fixed". That dash is what the query looks for, so a retitled row is not picked
      // again.
      retitles.push_back(
          Retitle{stmt->column_int64(0), "Session summary: " + std::string(project) + " \xE2\x80\x94 " + *headline});
    }
  }
  if (retitles.empty()) return {};
  auto update = Stmt::prepare(db, sql::kSetTitle);
  if (!update) return std::unexpected(db_error(std::move(update.error())));
  for (const Retitle& r : retitles) {
    update->reset();
    if (auto b = update->bind(1, r.title); !b) return std::unexpected(db_error(std::move(b.error())));
    if (auto b = update->bind(2, r.id); !b) return std::unexpected(db_error(std::move(b.error())));
    if (auto s = update->run(); !s) return std::unexpected(db_error(std::move(s.error())));
  }
  return exec_batch(db, sql::kRebuildObservationsFts);
}

std::expected<void, StoreError> run_pre_release_fold(Db& db) { return exec_batch(db, sql::kPreReleaseFold); }

// Type words must be settled before the fold winds review clocks by type: 'feedback' first becomes
// 'preference', and the fold then gives it three months. Titles are also set before the fold fills
// the exact index.
std::expected<void, StoreError> run_baseline(Db& db) {
  if (auto r = adopt_to_baseline(db); !r) return r;
  if (auto r = run_adopted_data_script(db); !r) return r;
  if (auto r = title_session_summaries(db); !r) return r;
  if (auto r = run_pre_release_fold(db); !r) return r;
  // Stamped last, so a run that stops at an earlier error does not record version 1.
  return exec_batch(db, "PRAGMA user_version = 1");
}

}  // namespace velto::store::schema

/*
 * Binds prompt and tombstone structs to a fixed set of SQL statements and runs them on the
 * connection the caller passes in. A row struct is first flattened into an array whose order
 * matches the numbered parameters, so struct, array and SQL text must change together. Results
 * come from the statement's change count, read straight after it runs, or from a one-row query.
 * The two tables meet in the conditional insert, which looks at both before adding a prompt.
 */
#include "memory/prompt_rows.hpp"

#include <array>

#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;

// Every column of a PromptRow, bound ?1 to ?5 in its order; an empty time is the statement's now,
// as the column's default gives it.
#define VELTO_INSERT_PROMPT                                                                 \
  "INSERT INTO prompts (sync_id, session_id, content, project, created_at) SELECT ?1, ?2, " \
  "?3, ?4, CASE WHEN ?5 = '' THEN datetime('now') ELSE ?5 END"
constexpr std::string_view kInsertSql = VELTO_INSERT_PROMPT;
// The shared text inserts from a SELECT without a table rather than from VALUES, which is what
// allows this WHERE to be appended. When either lookup finds ?1, the SELECT yields no row and the
// insert succeeds with zero changes.
constexpr std::string_view kInsertIfAbsentSql = VELTO_INSERT_PROMPT
    " WHERE NOT EXISTS (SELECT 1 FROM prompts WHERE sync_id = ?1) AND NOT EXISTS (SELECT 1 FROM prompt_deletions "
    "WHERE sync_id = ?1)";
#undef VELTO_INSERT_PROMPT

// Bound as a PromptRow, ?6 the id.
constexpr std::string_view kOverwriteSql =
    "UPDATE prompts SET session_id = ?2, content = ?3, project = ?4, "
    "created_at = CASE WHEN ?5 = '' THEN created_at ELSE ?5 END WHERE id = ?6";
// IS treats NULL as an ordinary value, so a NULL column compared with a text counts as different
// instead of making the condition unknown. An empty ?5 skips the time comparison, matching the
// overwrite, which then keeps the stored time.
constexpr std::string_view kHeldAsIsSql =
    "SELECT EXISTS(SELECT 1 FROM prompts WHERE id = ?6 AND session_id IS ?2 AND content IS ?3 AND project IS ?4 "
    "AND (?5 = '' OR created_at IS ?5))";

constexpr std::string_view kMoveSql = "UPDATE prompts SET project = ?1 WHERE id = ?2";
constexpr std::string_view kDeleteSql = "DELETE FROM prompts WHERE id = ?1";
constexpr std::string_view kDeleteOfSyncIdSql = "DELETE FROM prompts WHERE sync_id = ?1";
constexpr std::string_view kDeleteOfSessionSql = "DELETE FROM prompts WHERE session_id = ?1";
// ifnull lets '' match rows whose project is NULL as well as those storing an empty text.
constexpr std::string_view kDeleteOfProjectSql = "DELETE FROM prompts WHERE ifnull(project, '') = ?1";

// Every column of a PromptDeletionRow, bound ?1 to ?4 in its order.
#define VELTO_PROMPT_DELETION_ROW " (sync_id, session_id, project, deleted_at) VALUES (?1, ?2, ?3, ?4)"
// The conflict target relies on sync_id being unique in prompt_deletions.
constexpr std::string_view kUpsertDeletionSql =
    "INSERT INTO prompt_deletions" VELTO_PROMPT_DELETION_ROW
    " ON CONFLICT(sync_id) DO UPDATE SET session_id = excluded.session_id, project = excluded.project, "
    "deleted_at = excluded.deleted_at";
constexpr std::string_view kInsertDeletionIfAbsentSql =
    "INSERT OR IGNORE INTO prompt_deletions" VELTO_PROMPT_DELETION_ROW;
#undef VELTO_PROMPT_DELETION_ROW
constexpr std::string_view kDropDeletionSql = "DELETE FROM prompt_deletions WHERE sync_id = ?1";

// Position gives the parameter number: sync_id is ?1 and id is ?6. The inserts have no ?6, so they
// pass only the first five values.
std::array<SqlValue, 6> row_values(const PromptRow& row, std::int64_t id = 0) {
  return {row.sync_id, row.session_id, row.content, row.project, row.created_at, id};
}

std::array<SqlValue, 4> deletion_values(const PromptDeletionRow& row) {
  return {row.sync_id, row.session_id, row.project, row.deleted_at};
}

// The count belongs to the latest statement, so no other write may come between. A key that
// matches nothing gives 0, not an error.
std::expected<std::uint64_t, StoreError> removed(Db& db, std::string_view sql, std::string_view key) {
  VELTO_CHECK(store::execute(db, sql, {key}));
  return static_cast<std::uint64_t>(db.changes());
}

}  // namespace

std::expected<void, StoreError> insert_prompt_row(Db& db, const PromptRow& row) {
  const auto values = row_values(row);
  return store::execute(db, kInsertSql, std::span<const SqlValue>(values).first(5));
}

std::expected<bool, StoreError> insert_prompt_row_if_absent(Db& db, const PromptRow& row) {
  const auto values = row_values(row);
  VELTO_CHECK(store::execute(db, kInsertIfAbsentSql, std::span<const SqlValue>(values).first(5)));
  return db.changes() > 0;
}

// An id without a row changes nothing and still returns success.
std::expected<void, StoreError> overwrite_prompt_row(Db& db, std::int64_t id, const PromptRow& row) {
  return store::execute(db, kOverwriteSql, row_values(row, id));
}

// EXISTS yields one row even for an unknown id, which reads as false; getting no row at all is
// therefore reported as an error.
std::expected<bool, StoreError> held_prompt_row(Db& db, std::int64_t id, const PromptRow& row) {
  const auto values = row_values(row, id);
  auto held = store::query_row(db, kHeldAsIsSql, values, [](const Row& r) { return r.flag(0); });
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::unexpected(store::no_row_error(kHeldAsIsSql));
  return **held;
}

// SQLite counts matched rows, so a prompt already under this project still gives 1.
std::expected<std::uint64_t, StoreError> move_prompt_row(Db& db, std::int64_t id, std::string_view project) {
  VELTO_CHECK(store::execute(db, kMoveSql, {project, id}));
  return static_cast<std::uint64_t>(db.changes());
}

std::expected<bool, StoreError> delete_prompt_row(Db& db, std::int64_t id) {
  VELTO_CHECK(store::execute(db, kDeleteSql, {id}));
  return db.changes() > 0;
}

std::expected<void, StoreError> delete_prompt_rows_of_sync_id(Db& db, std::string_view sync_id) {
  return store::execute(db, kDeleteOfSyncIdSql, {sync_id});
}

// Callers that journal or tombstone these prompts must read them first, as delete_session_prompts
// does.
std::expected<std::uint64_t, StoreError> delete_session_prompt_rows(Db& db, std::string_view session_id) {
  return removed(db, kDeleteOfSessionSql, session_id);
}

std::expected<std::uint64_t, StoreError> delete_project_prompt_rows(Db& db, std::string_view project) {
  return removed(db, kDeleteOfProjectSql, project);
}

std::expected<void, StoreError> upsert_prompt_deletion(Db& db, const PromptDeletionRow& row) {
  return store::execute(db, kUpsertDeletionSql, deletion_values(row));
}

std::expected<bool, StoreError> insert_prompt_deletion_if_absent(Db& db, const PromptDeletionRow& row) {
  VELTO_CHECK(store::execute(db, kInsertDeletionIfAbsentSql, deletion_values(row)));
  return db.changes() > 0;
}

std::expected<void, StoreError> drop_prompt_deletion(Db& db, std::string_view sync_id) {
  return store::execute(db, kDropDeletionSql, {sync_id});
}

}  // namespace velto::memory

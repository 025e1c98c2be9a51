/*
 * Turns each change to a session's row into one fixed SQL statement run on the connection the
 * caller passes in. The inserts and the upsert share one column list and one binder, so a column
 * added to one must be added to the other in the same position. Functions that report whether a
 * row was written read the connection's change count right after their statement, while those that
 * hand back a session read it from the statement's own RETURNING row.
 */
#include "memory/session_rows.hpp"

#include <array>

#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::SqlValue;
using store::StoreError;

// Every column of a SessionRow, bound ?1 to ?7 in its order; an empty start is the statement's now,
// as the column's default gives it.
#define VELTO_SESSION_ROW                                                                   \
  " (id, project, directory, started_at, ended_at, summary, declared) VALUES (?1, ?2, ?3, " \
  "CASE WHEN ?4 = '' THEN datetime('now') ELSE ?4 END, ?5, ?6, ?7)"
#define VELTO_INSERT_SESSION "INSERT INTO sessions" VELTO_SESSION_ROW
// OR IGNORE passes over a row that breaks a NOT NULL constraint as well as one whose id is taken,
// so a skipped insert does not by itself prove the session is held.
#define VELTO_INSERT_SESSION_IF_ABSENT "INSERT OR IGNORE INTO sessions" VELTO_SESSION_ROW

constexpr std::string_view kInsertSql = VELTO_INSERT_SESSION;
constexpr std::string_view kInsertIfAbsentSql = VELTO_INSERT_SESSION_IF_ABSENT;
// An ignored insert returns no row, which the caller receives as an empty optional.
constexpr std::string_view kInsertReturningSql =
    VELTO_INSERT_SESSION_IF_ABSENT " RETURNING id, project, directory, started_at, ended_at, summary";
// A held row is written only when the pulled one says something it does not.
constexpr std::string_view kUpsertSql = VELTO_INSERT_SESSION
    " ON CONFLICT(id) DO UPDATE SET project = excluded.project, directory = excluded.directory, "
    "started_at = CASE WHEN ?4 = '' THEN sessions.started_at ELSE excluded.started_at END, "
    "ended_at = coalesce(excluded.ended_at, sessions.ended_at), summary = coalesce(excluded.summary, sessions.summary) "
    "WHERE NOT (sessions.project IS excluded.project AND sessions.directory IS excluded.directory "
    "AND (?4 = '' OR sessions.started_at IS excluded.started_at) "
    "AND (excluded.ended_at IS NULL OR sessions.ended_at IS excluded.ended_at) "
    "AND (excluded.summary IS NULL OR sessions.summary IS excluded.summary))";

#undef VELTO_INSERT_SESSION_IF_ABSENT
#undef VELTO_INSERT_SESSION
#undef VELTO_SESSION_ROW

constexpr std::string_view kMarkDeclaredSql = "UPDATE sessions SET declared = 1 WHERE id = ?1 AND project = ?2";
// SQLite counts a matched row as changed even when its value stays the same, so the test on
// declared is what makes the count 0 for a session already marked.
constexpr std::string_view kDeclareSql =
    "UPDATE sessions SET declared = 1 WHERE id = ?1 AND project = ?2 AND declared = 0";
constexpr std::string_view kEndSql =
    "UPDATE sessions SET ended_at = datetime('now'), summary = COALESCE(?1, summary) WHERE id = ?2 "
    "RETURNING id, project, directory, started_at, ended_at, summary";
constexpr std::string_view kMoveSql = "UPDATE sessions SET project = ?1 WHERE id = ?2";
constexpr std::string_view kDeleteSql = "DELETE FROM sessions WHERE id = ?1";
// Deleted memories count as references too, since deleted_at is not tested.
constexpr std::string_view kDeleteUnusedSql =
    "DELETE FROM sessions WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1) "
    "AND NOT EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1)";

// An empty start is bound as empty text, not NULL: the statements compare ?4 with '', and a NULL
// there would fall through to ELSE and be stored.
std::array<SqlValue, 7> row_values(const SessionRow& row) {
  return {row.id,
          row.project,
          row.directory,
          row.started_at,
          store::optional_text(row.ended_at),
          store::optional_text(row.summary),
          std::int64_t{row.declared ? 1 : 0}};
}

}  // namespace

std::expected<void, StoreError> insert_session_row(Db& db, const SessionRow& row) {
  return store::execute(db, kInsertSql, row_values(row));
}

std::expected<bool, StoreError> insert_session_row_if_absent(Db& db, const SessionRow& row) {
  VELTO_CHECK(store::execute(db, kInsertIfAbsentSql, row_values(row)));
  return db.changes() > 0;
}

std::expected<std::optional<store::Session>, StoreError> insert_session_row_returning(Db& db, const SessionRow& row) {
  return store::query_row(db, kInsertReturningSql, row_values(row), store::session_from_row);
}

// For example, a held row with an end, met by a row with the same project and directory, an empty
// start and no end or summary, makes every comparison true, so NOT turns the update off.
std::expected<void, StoreError> upsert_session_row(Db& db, const SessionRow& row) {
  return store::execute(db, kUpsertSql, row_values(row));
}

std::expected<void, StoreError> mark_session_declared(Db& db, std::string_view id, std::string_view project) {
  return store::execute(db, kMarkDeclaredSql, {id, project});
}

std::expected<bool, StoreError> declare_session_row(Db& db, std::string_view id, std::string_view project) {
  VELTO_CHECK(store::execute(db, kDeclareSql, {id, project}));
  return db.changes() > 0;
}

// Ending a session that has already ended moves its end to now. An empty but present summary would
// replace the stored one, so callers pass none for a blank text.
std::expected<std::optional<store::Session>, StoreError> end_session_row(Db& db, std::string_view id,
                                                                         std::optional<std::string_view> summary) {
  return store::query_row(db, kEndSql, {store::optional_text(summary), id}, store::session_from_row);
}

// The count is 1 even when the session was already under that project.
std::expected<std::uint64_t, StoreError> move_session_row(Db& db, std::string_view id, std::string_view project) {
  VELTO_CHECK(store::execute(db, kMoveSql, {project, id}));
  return static_cast<std::uint64_t>(db.changes());
}

std::expected<void, StoreError> delete_session_row(Db& db, std::string_view id) {
  return store::execute(db, kDeleteSql, {id});
}

// Succeeds whether the row was removed, kept or absent, and does not say which.
std::expected<void, StoreError> delete_unused_session_row(Db& db, std::string_view id) {
  return store::execute(db, kDeleteUnusedSql, {id});
}

}  // namespace velto::memory

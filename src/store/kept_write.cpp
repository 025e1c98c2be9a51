/*
 * Runs short pieces of SQL straight on a connection, two to read and one to write. The reads hand
 * back SQLite's error, while the write reports only whether it committed, and uses the integer
 * read to learn the busy timeout it must put back.
 */
#include "store/kept_write.hpp"

#include <string>

#include "store/schema_log.hpp"

namespace velto::store {

std::expected<std::int64_t, SqliteError> first_integer(Db& db, std::string_view sql) {
  auto stmt = Stmt::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(SqliteError{SqliteError::kNotSqlite, std::string(sql) + " returned no row"});
  return stmt->column_int64(0);
}

std::expected<void, SqliteError> each_schema_name(Db& db, const std::function<void(std::string_view)>& each) {
  auto stmt = Stmt::prepare(db, "SELECT name FROM sqlite_master");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    // The name points into the statement's current row and is gone at the next step, so a callback
    // that keeps it must copy it.
    each(stmt->column_bytes(0));
  }
}

bool write_without_waiting(Db& db, std::string_view sql, std::string_view what) {
  auto wait = first_integer(db, "PRAGMA busy_timeout");
  if (!wait || !db.set_busy_timeout_ms(0)) return false;
  bool committed = false;
  // IMMEDIATE takes the write lock at the start, so a busy store fails here, before any of `sql`
  // has run and without a log line.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); begun) {
    if (auto r = db.exec(sql); !r) {
      schema::schema_logger()->debug("could not {} error={}", what, r.error().message);
      (void)db.exec("ROLLBACK");
    } else if (auto c = db.exec("COMMIT"); !c) {
      (void)db.exec("ROLLBACK");
    } else {
      committed = true;
    }
  }
  (void)db.set_busy_timeout_ms(static_cast<int>(*wait));
  return committed;
}

}  // namespace velto::store

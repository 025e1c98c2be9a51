#include "store/title_grams.hpp"

#include <fmt/format.h>

#include <string>

#include "store/kept_write.hpp"

namespace velto::store::title_grams {
namespace {

// Without positions and lengths the index is some 50 bytes a title, and a save adds a small
// segment. Filled from the titles in the order of their ids (FTS5 writes out what it holds at each
// id lower than the last, so that 'rebuild', which reads the titles from the index of the
// memories that holds them, took seven times as long), then rewritten into one segment, which each
// look-up seeks once.
constexpr std::string_view kCreateSql =
    "CREATE VIRTUAL TABLE kept_title_grams USING fts5(title, content='observations', content_rowid='id', "
    "tokenize='trigram', detail='none', columnsize=0);\n"
    "INSERT INTO kept_title_grams(rowid, title) SELECT id, title FROM observations ORDER BY id;\n"
    "INSERT INTO kept_title_grams(kept_title_grams) VALUES('optimize');\n";

// An update takes the title out and puts it back only when the title or the id changed, so that a
// revision of a memory's body pays nothing here.
constexpr std::string_view kTriggersSql =
    "CREATE TRIGGER kept_title_grams_insert AFTER INSERT ON observations BEGIN "
    "INSERT INTO kept_title_grams (rowid, title) VALUES (NEW.id, NEW.title); END;\n"
    "CREATE TRIGGER kept_title_grams_delete AFTER DELETE ON observations BEGIN "
    "INSERT INTO kept_title_grams (kept_title_grams, rowid, title) VALUES ('delete', OLD.id, OLD.title); END;\n"
    "CREATE TRIGGER kept_title_grams_update AFTER UPDATE OF id, title ON observations "
    "WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title BEGIN "
    "INSERT INTO kept_title_grams (kept_title_grams, rowid, title) VALUES ('delete', OLD.id, OLD.title); "
    "INSERT INTO kept_title_grams (rowid, title) VALUES (NEW.id, NEW.title); END;\n";

template <std::size_t N>
std::string quoted_names(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const auto name : names) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", name);
  return out;
}

std::string drop_triggers_sql() {
  std::string sql;
  for (const auto name : kTriggers) sql += fmt::format("DROP TRIGGER IF EXISTS {};\n", name);
  return sql;
}

// The whole set made anew: the index filled from the titles, then its triggers.
std::string build_sql() {
  return drop_triggers_sql() + "DROP TABLE IF EXISTS kept_title_grams;\n" + std::string(kCreateSql) +
         std::string(kTriggersSql);
}

// The pieces of every title as a fresh index holds them, against the kept index's, both ways.
constexpr std::string_view kCheckSetupSql =
    "DROP TABLE IF EXISTS temp.velto_title_grams_fresh; DROP TABLE IF EXISTS temp.velto_title_grams_kept_vocab; "
    "DROP TABLE IF EXISTS temp.velto_title_grams_fresh_vocab;\n"
    "CREATE VIRTUAL TABLE temp.velto_title_grams_fresh USING fts5(title, content='', tokenize='trigram', "
    "detail='none', columnsize=0);\n"
    "INSERT INTO temp.velto_title_grams_fresh (rowid, title) SELECT id, title FROM main.observations ORDER BY id;\n"
    "CREATE VIRTUAL TABLE temp.velto_title_grams_kept_vocab USING fts5vocab(main, kept_title_grams, instance);\n"
    "CREATE VIRTUAL TABLE temp.velto_title_grams_fresh_vocab USING fts5vocab(temp, velto_title_grams_fresh, "
    "instance);\n";
constexpr std::string_view kMismatchSql =
    "SELECT (SELECT count(*) FROM (SELECT term, doc FROM temp.velto_title_grams_kept_vocab EXCEPT SELECT term, doc "
    "FROM temp.velto_title_grams_fresh_vocab)) + (SELECT count(*) FROM (SELECT term, doc FROM "
    "temp.velto_title_grams_fresh_vocab EXCEPT SELECT term, doc FROM temp.velto_title_grams_kept_vocab))";
constexpr std::string_view kCheckTeardownSql =
    "DROP TABLE IF EXISTS temp.velto_title_grams_kept_vocab; DROP TABLE IF EXISTS "
    "temp.velto_title_grams_fresh_vocab; DROP TABLE IF EXISTS temp.velto_title_grams_fresh;";

}  // namespace

std::expected<bool, StoreError> present(Db& db) {
  static const std::string kSql = "SELECT count(*) FROM sqlite_master WHERE name IN (" + quoted_names(kParts) + ")";
  auto stmt = Stmt::prepare_cached(db, kSql);
  if (!stmt) return std::unexpected(StoreError::database(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreError::database(std::move(row.error())));
  if (!*row) return std::unexpected(StoreError::database("COUNT returned no row"));
  return stmt->column_int64(0) == static_cast<std::int64_t>(kParts.size());
}

void add(Db& db) {
  auto there = present(db);
  if (!there || *there) return;
  static const std::string kSql = build_sql();
  if (write_without_waiting(db, kSql, "keep the titles' index")) return;
  // An index whose own tables were dropped by hand cannot be dropped: its triggers go at least, so
  // that no write to the memories fails on it. A busy store is left as it is.
  static const std::string kTriggersLeft =
      "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (" + quoted_names(kTriggers) + ")";
  static const std::string kDropTriggers = drop_triggers_sql();
  if (auto n = first_integer(db, kTriggersLeft); n && *n > 0)
    (void)write_without_waiting(db, kDropTriggers, "drop the triggers of the titles' index");
}

std::expected<void, StoreError> make_anew(Db& db) {
  static const std::string kSql = build_sql();
  if (auto r = db.exec(kSql); !r) return std::unexpected(StoreError::database(std::move(r.error())));
  return {};
}

std::expected<void, StoreError> optimize(Db& db) {
  auto there = present(db);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there) return {};
  if (auto r = db.exec("INSERT INTO kept_title_grams(kept_title_grams) VALUES('optimize')"); !r)
    return std::unexpected(StoreError::database(std::move(r.error())));
  return {};
}

std::expected<bool, StoreError> match_rows(Db& db) {
  auto checked = [&]() -> std::expected<std::int64_t, SqliteError> {
    if (auto r = db.exec(kCheckSetupSql); !r) return std::unexpected(std::move(r.error()));
    return first_integer(db, kMismatchSql);
  }();
  (void)db.exec(kCheckTeardownSql);
  if (!checked) return std::unexpected(StoreError::database(std::move(checked.error())));
  return *checked == 0;
}

}  // namespace velto::store::title_grams

#include "store/pending_counts.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "store/kept_write.hpp"

namespace velto::store::pending_counts {
namespace {

constexpr std::string_view kCreateSql =
    "CREATE TABLE kept_pending_pairs (relation_id INTEGER NOT NULL, project TEXT NOT NULL, "
    "pending INTEGER NOT NULL, judgeable INTEGER NOT NULL, sort_key TEXT, volatile INTEGER NOT NULL, "
    "PRIMARY KEY (relation_id, project)) WITHOUT ROWID;\n"
    "CREATE INDEX kept_pending_order ON kept_pending_pairs(project, volatile, sort_key, relation_id) "
    "WHERE judgeable > 0;\n"
    "CREATE TABLE kept_pending_counts (project TEXT PRIMARY KEY, pending INTEGER NOT NULL, "
    "judgeable INTEGER NOT NULL) WITHOUT ROWID;\n";

// The kept rows of the pending relations `{0}` selects (a condition on r), as the relation
// filter's joins give them (each end joined while alive, a row of NULLs when none is): under ''
// every joined row, under a project the rows with an end of it (those of the source's rows, plus
// those of the target's, less those with both). The projects are each end's live non-empty
// texts, one row each, the target's only when the source has none of that project. Judgeable as
// the listing tests it. A time is volatile when it may name the clock ("now" in any letter case,
// and whatever holds it). Counted by lookups alone, with no GROUP BY, DISTINCT or IN list, so a
// trigger makes no temporary table. Every column but the ids is compared with a "+" before it,
// so that the planner reaches the rows through the ids alone, never through an index of the
// status, the project or the deletion, which would walk every pending relation or every memory of
// a project for each one.
#define VELTO_LIVE(end) "(SELECT count(*) FROM observations o WHERE o.sync_id = r." end " AND +o.deleted_at IS NULL)"
#define VELTO_LIVE_IN(end, p) \
  "(SELECT count(*) FROM observations o WHERE o.sync_id = r." end " AND +o.deleted_at IS NULL AND +o.project = " p ")"
#define VELTO_ROWS "max(" VELTO_LIVE("source_id") ", 1) * max(" VELTO_LIVE("target_id") ", 1)"
#define VELTO_ROWS_IN(p)                                                                                           \
  "(" VELTO_LIVE_IN("source_id", p) " * max(" VELTO_LIVE("target_id") ", 1) + max(" VELTO_LIVE(                    \
      "source_id") ", 1) * " VELTO_LIVE_IN("target_id", p) " - " VELTO_LIVE_IN("source_id",                        \
                                                                               p) " * " VELTO_LIVE_IN("target_id", \
                                                                                                      p) ")"
#define VELTO_JUDGEABLE                                                     \
  "(EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = r.source_id) "    \
  "AND EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = r.target_id) " \
  "AND NOT EXISTS(SELECT 1 FROM observations a, observations b "            \
  "WHERE a.sync_id = r.source_id AND b.sync_id = r.target_id "              \
  "AND ifnull(a.project, '') <> '' AND ifnull(b.project, '') <> '' AND a.project <> b.project))"
#define VELTO_VOLATILE "instr(lower(CAST(r.created_at AS TEXT)), 'now') > 0"
#define VELTO_PENDING " WHERE +r.judgment_status = 'pending' AND ({0})"
#define VELTO_FIRST_OF(end, side)                                                               \
  " AND typeof(" side ".project) = 'text' AND " side                                            \
  ".project <> '' AND NOT EXISTS(SELECT 1 FROM "                                                \
  "observations o WHERE o.sync_id = r." end " AND +o.deleted_at IS NULL AND +o.project = " side \
  ".project AND +o.id < " side ".id)"
// Each kind of row is a subquery the planner may not flatten ("LIMIT -1 OFFSET 0"), so that its
// counts are looked up once and not again for the judgeable column.
#define VELTO_ROW_OF(columns)                                                                         \
  "SELECT i, k, n, n * ok, iif(v, NULL, datetime(cat)), v FROM (SELECT " columns ", " VELTO_JUDGEABLE \
  " AS ok, r.created_at AS cat, " VELTO_VOLATILE " AS v FROM memory_relations r"
#define VELTO_ROW_END " LIMIT -1 OFFSET 0)"
constexpr std::string_view kRowsOfSql =
    VELTO_ROW_OF("r.id AS i, '' AS k, " VELTO_ROWS " AS n") VELTO_PENDING VELTO_ROW_END
    " UNION ALL " VELTO_ROW_OF("r.id AS i, s.project AS k, " VELTO_ROWS_IN("s.project") " AS n")
    " JOIN observations s ON s.sync_id = r.source_id AND +s.deleted_at IS NULL" VELTO_PENDING
        VELTO_FIRST_OF("source_id", "s") VELTO_ROW_END
    " UNION ALL " VELTO_ROW_OF("r.id AS i, t.project AS k, " VELTO_ROWS_IN("t.project") " AS n")
    " JOIN observations t ON t.sync_id = r.target_id AND +t.deleted_at IS NULL" VELTO_PENDING
        VELTO_FIRST_OF("target_id", "t")
    " AND NOT EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = r.source_id AND +o.deleted_at IS NULL "
    "AND +o.project = t.project)" VELTO_ROW_END;
#undef VELTO_ROW_END
#undef VELTO_ROW_OF
#undef VELTO_FIRST_OF
#undef VELTO_PENDING
#undef VELTO_VOLATILE
#undef VELTO_JUDGEABLE
#undef VELTO_ROWS_IN
#undef VELTO_ROWS
#undef VELTO_LIVE_IN
#undef VELTO_LIVE
constexpr std::string_view kInsertRowsSql =
    "INSERT INTO kept_pending_pairs (relation_id, project, pending, judgeable, sort_key, volatile) ";

// A trigger: its name and event, the kept rows the write makes stale (a condition on their
// relation_id), and the relations whose rows it makes again (a condition on r; empty for none).
struct Keeper {
  std::string_view name;
  std::string_view event;
  std::string_view stale;
  std::string_view touched;
};
// A memory touches the relations naming its sync id, before and after; a relation touches itself.
// A memory's update touches them only when it changes what the joins read, so an ordinary
// revision pays nothing.
#define VELTO_NAMING(x) "r.source_id = " x " OR r.target_id = " x
#define VELTO_NAMING_STALE(cond) "relation_id IN (SELECT r.id FROM memory_relations r WHERE " cond ")"
#define VELTO_MOVED VELTO_NAMING("OLD.sync_id") " OR " VELTO_NAMING("NEW.sync_id")
constexpr std::array<Keeper, 6> kKeepers = {{
    {"kept_pending_memory_insert", "AFTER INSERT ON observations WHEN NEW.sync_id IS NOT NULL",
     VELTO_NAMING_STALE(VELTO_NAMING("NEW.sync_id")), VELTO_NAMING("NEW.sync_id")},
    {"kept_pending_memory_delete", "AFTER DELETE ON observations WHEN OLD.sync_id IS NOT NULL",
     VELTO_NAMING_STALE(VELTO_NAMING("OLD.sync_id")), VELTO_NAMING("OLD.sync_id")},
    {"kept_pending_memory_update",
     "AFTER UPDATE OF sync_id, project, deleted_at ON observations WHEN OLD.sync_id IS NOT NEW.sync_id "
     "OR OLD.project IS NOT NEW.project OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)",
     VELTO_NAMING_STALE(VELTO_MOVED), VELTO_MOVED},
    {"kept_pending_relation_insert", "AFTER INSERT ON memory_relations", "relation_id = NEW.id", "r.id = NEW.id"},
    {"kept_pending_relation_delete", "AFTER DELETE ON memory_relations", "relation_id = OLD.id", ""},
    {"kept_pending_relation_update",
     "AFTER UPDATE OF id, source_id, target_id, judgment_status, created_at ON memory_relations",
     "relation_id = OLD.id OR relation_id = NEW.id", "r.id = NEW.id"},
}};
#undef VELTO_MOVED
#undef VELTO_NAMING_STALE
#undef VELTO_NAMING

// The sums follow the kept rows, which are only ever inserted and deleted.
constexpr std::string_view kSumTriggersSql =
    "CREATE TRIGGER kept_pending_add AFTER INSERT ON kept_pending_pairs BEGIN "
    "INSERT INTO kept_pending_counts (project, pending, judgeable) VALUES (NEW.project, NEW.pending, NEW.judgeable) "
    "ON CONFLICT (project) DO UPDATE SET pending = pending + excluded.pending, "
    "judgeable = judgeable + excluded.judgeable; END;\n"
    "CREATE TRIGGER kept_pending_remove AFTER DELETE ON kept_pending_pairs BEGIN "
    "UPDATE kept_pending_counts SET pending = pending - OLD.pending, judgeable = judgeable - OLD.judgeable "
    "WHERE project = OLD.project; END;\n";
constexpr std::array<std::string_view, 2> kSumTriggers = {kTriggers[0], kTriggers[1]};
static_assert([] {
  for (std::size_t i = 0; i < kKeepers.size(); ++i) {
    if (kKeepers[i].name != kTriggers[i + 2]) return false;
  }
  return kTriggers[0] == "kept_pending_add" && kTriggers[1] == "kept_pending_remove";
}());

constexpr std::string_view kFillSumsSql =
    "INSERT INTO kept_pending_counts (project, pending, judgeable) "
    "SELECT project, sum(pending), sum(judgeable) FROM kept_pending_pairs GROUP BY project";

// What the kept tables differ in from the rows: kept rows no relation gives now or the other way
// round, and sums that are not the kept rows' (a project without rows sums to nothing).
constexpr std::string_view kMismatchSql =
    "SELECT (SELECT count(*) FROM (SELECT * FROM kept_pending_pairs EXCEPT SELECT * FROM ({0}))) "
    "+ (SELECT count(*) FROM (SELECT * FROM ({0}) EXCEPT SELECT * FROM kept_pending_pairs)) "
    "+ (SELECT count(*) FROM (SELECT project, pending, judgeable FROM kept_pending_counts "
    "WHERE pending <> 0 OR judgeable <> 0 EXCEPT SELECT project, sum(pending), sum(judgeable) "
    "FROM kept_pending_pairs GROUP BY project)) "
    "+ (SELECT count(*) FROM (SELECT project, sum(pending), sum(judgeable) FROM kept_pending_pairs "
    "GROUP BY project EXCEPT SELECT project, pending, judgeable FROM kept_pending_counts))";

std::string rows_of(std::string_view condition) { return fmt::format(fmt::runtime(kRowsOfSql), condition); }

// A write drops the kept rows of the relations it touches and makes them again from the rows,
// so it moves every count it changes, and only those.
std::string keeper_sql(const Keeper& k) {
  std::string sql =
      fmt::format("CREATE TRIGGER {} {} BEGIN DELETE FROM kept_pending_pairs WHERE {};", k.name, k.event, k.stale);
  if (!k.touched.empty()) sql += fmt::format(" {}{};", kInsertRowsSql, rows_of(k.touched));
  sql += " END;\n";
  return sql;
}

std::string present_sql() {
  std::string names = fmt::format("'{}', '{}', '{}'", kPairsTable, kCountsTable, kOrderIndex);
  for (const auto name : kSumTriggers) names += fmt::format(", '{}'", name);
  for (const Keeper& k : kKeepers) names += fmt::format(", '{}'", k.name);
  return fmt::format("SELECT count(*) FROM sqlite_master WHERE name IN ({})", names);
}
constexpr std::int64_t kParts = 3 + kSumTriggers.size() + kKeepers.size();

std::string drop_sql() {
  std::string sql;
  for (const Keeper& k : kKeepers) sql += fmt::format("DROP TRIGGER IF EXISTS {};\n", k.name);
  for (const auto name : kSumTriggers) sql += fmt::format("DROP TRIGGER IF EXISTS {};\n", name);
  sql += fmt::format("DROP TABLE IF EXISTS {};\nDROP TABLE IF EXISTS {};\n", kPairsTable, kCountsTable);
  return sql;
}

// The whole set made anew: the rows first, their sums in one pass, then the triggers.
std::string build_sql() {
  std::string sql = drop_sql();
  sql += kCreateSql;
  sql += fmt::format("{}{};\n", kInsertRowsSql, rows_of("1"));
  sql += fmt::format("{};\n", kFillSumsSql);
  sql += kSumTriggersSql;
  for (const Keeper& k : kKeepers) sql += keeper_sql(k);
  return sql;
}

}  // namespace

std::expected<bool, StoreError> present(Db& db) {
  static const std::string kSql = present_sql();
  auto n = first_integer(db, kSql);
  if (!n) return std::unexpected(StoreError::database(std::move(n.error())));
  return *n == kParts;
}

void add(Db& db) {
  auto there = present(db);
  if (!there || *there) return;
  static const std::string kSql = build_sql();
  (void)write_without_waiting(db, kSql, "keep the pending relations' counts");
}

std::expected<bool, StoreError> match_rows(Db& db) {
  static const std::string kSql = fmt::format(fmt::runtime(kMismatchSql), rows_of("1"));
  auto n = first_integer(db, kSql);
  if (!n) return std::unexpected(StoreError::database(std::move(n.error())));
  return *n == 0;
}

}  // namespace velto::store::pending_counts

#include "store/dashboard_counts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "store/kept_write.hpp"

namespace velto::store::dashboard_counts {
namespace {

constexpr std::string_view kCreateSql =
    "CREATE TABLE kept_session_activity (rid INTEGER PRIMARY KEY, session_id TEXT, live INTEGER NOT NULL, "
    "last TEXT, volatile INTEGER NOT NULL);\n"
    "CREATE TABLE kept_memory_totals (one INTEGER PRIMARY KEY CHECK (one = 1), live INTEGER NOT NULL);\n"
    "CREATE TABLE kept_superseded (memory_id INTEGER PRIMARY KEY);\n";
// Made after the fill, which then writes each table once in order.
constexpr std::string_view kIndexesSql =
    "CREATE INDEX kept_session_lookup ON kept_session_activity(session_id);\n"
    "CREATE INDEX kept_session_order ON kept_session_activity(last DESC, session_id DESC);\n"
    "CREATE INDEX kept_session_volatile ON kept_session_activity(rid) WHERE volatile <> 0;\n";

// A session's kept row, from its memories and its start: its live memories are one range of the
// index of a session's memories by deletion, its latest time the last live entry of the index of
// its memories by time. The session is read by the columns of s, and its memories compared with
// s.id as every listing compares them. A start may read the clock only through "now", in any
// letter case; a start that test cannot read counts as not reading it, so the NOT NULL column
// never meets a NULL.
#define VELTO_LIVE_OF_S "FROM observations o WHERE o.session_id = s.id AND o.deleted_at IS NULL"
#define VELTO_SESSION_ROWS                                                                                                               \
  "SELECT s.rowid AS rid, s.id AS sid, (SELECT count(*) " VELTO_LIVE_OF_S                                                                \
  ") AS live, CASE WHEN EXISTS (SELECT "                                                                                                 \
  "1 " VELTO_LIVE_OF_S ") THEN (SELECT datetime(o.created_at) " VELTO_LIVE_OF_S                                                          \
  " ORDER BY datetime(o.created_at) DESC LIMIT 1) ELSE datetime(s.started_at) END AS last, ifnull(NOT EXISTS (SELECT 1 " VELTO_LIVE_OF_S \
  ") AND instr(lower(CAST(s.started_at AS TEXT)), 'now') > 0, 0) AS volatile FROM sessions s WHERE "
constexpr std::string_view kSessionRowsSql = VELTO_SESSION_ROWS;
#undef VELTO_SESSION_ROWS
#undef VELTO_LIVE_OF_S
constexpr std::string_view kInsertSessionSql =
    "INSERT OR REPLACE INTO kept_session_activity (rid, session_id, live, last, volatile) ";

// A memory the hiding condition of every listing hides: a judged supersedes names it as target,
// from a source with a live memory.
#define VELTO_HIDDEN(o)                                                                           \
  "EXISTS (SELECT 1 FROM memory_relations r WHERE r.judgment_status = 'judged' AND r.relation = " \
  "'supersedes' AND r.target_id = " o                                                             \
  ".sync_id AND EXISTS (SELECT 1 FROM observations src WHERE "                                    \
  "src.sync_id = r.source_id AND src.deleted_at IS NULL))"
#define VELTO_JUDGED_SUPERSEDES(r) "(" r ".judgment_status = 'judged' AND " r ".relation = 'supersedes')"
constexpr std::string_view kHiddenRowsSql =
    "SELECT o.id FROM observations o WHERE o.deleted_at IS NULL AND " VELTO_HIDDEN("o");

// A session's figures moved by one live memory of time `{1}` coming into session `{0}`, or
// leaving it, under a further condition `{2}`. The greatest time only grows as one comes; one that
// leaves with the greatest time has the next one looked up (its session's last live entry in the
// index of time). NULL, a time no reader can place, never leads.
constexpr std::string_view kSessionGainsSql =
    "UPDATE kept_session_activity SET live = live + 1, last = CASE WHEN live = 0 OR last IS NULL THEN {1} "
    "WHEN {1} > last THEN {1} ELSE last END, volatile = 0 WHERE session_id = {0}{2};";
constexpr std::string_view kSessionLosesSql =
    "UPDATE kept_session_activity SET live = live - 1, last = CASE WHEN live = 1 THEN (SELECT "
    "datetime(s.started_at) FROM sessions s WHERE s.rowid = kept_session_activity.rid) WHEN {1} IS NULL OR {1} < "
    "last THEN last ELSE (SELECT datetime(o.created_at) FROM observations o WHERE o.session_id = {0} AND "
    "o.deleted_at IS NULL ORDER BY datetime(o.created_at) DESC LIMIT 1) END, volatile = CASE WHEN live = 1 THEN "
    "ifnull((SELECT instr(lower(CAST(s.started_at AS TEXT)), 'now') > 0 FROM sessions s WHERE s.rowid = "
    "kept_session_activity.rid), 0) ELSE 0 END WHERE session_id = {0}{2};";

// The memories whose hiding a write may change, looked at again: those of one sync id `{0}`, or
// the targets of the judged supersedes from one `{0}`; each under a further condition `{1}`.
constexpr std::string_view kSyncIdAgainSql =
    "DELETE FROM kept_superseded WHERE memory_id IN (SELECT o.id FROM observations o WHERE o.sync_id = {0}){1}; "
    "INSERT OR IGNORE INTO kept_superseded (memory_id) SELECT o.id FROM observations o WHERE o.sync_id = {0} AND "
    "o.deleted_at IS NULL AND " VELTO_HIDDEN("o") "{1};";
#define VELTO_TARGETS_OF                                                                                    \
  "SELECT o.id FROM memory_relations t JOIN observations o ON o.sync_id = t.target_id WHERE t.source_id = " \
  "{0} AND " VELTO_JUDGED_SUPERSEDES("t")
constexpr std::string_view kTargetsAgainSql =
    "DELETE FROM kept_superseded WHERE memory_id IN (" VELTO_TARGETS_OF
    "{1}); INSERT OR IGNORE INTO "
    "kept_superseded (memory_id) " VELTO_TARGETS_OF " AND o.deleted_at IS NULL AND " VELTO_HIDDEN("o") "{1};";
// A new live memory can only hide: itself, when a live source supersedes it, and the live targets of
// what it supersedes.
constexpr std::string_view kNewMemoryHidesSql =
    "INSERT OR IGNORE INTO kept_superseded (memory_id) SELECT o.id FROM observations o WHERE o.id = NEW.id AND "
    "o.deleted_at IS NULL AND " VELTO_HIDDEN(
        "o") "; INSERT OR IGNORE INTO kept_superseded (memory_id) " VELTO_TARGETS_OF
             " AND o.deleted_at IS NULL AND NEW.deleted_at IS NULL;";
#undef VELTO_TARGETS_OF

// What a memory's update changes: its session's figures when its liveness, session or time
// changes; the hiding when its id, sync id or liveness does.
#define VELTO_MOVED "(OLD.session_id IS NOT NEW.session_id OR OLD.created_at IS NOT NEW.created_at)"
#define VELTO_KEYED \
  "(OLD.id IS NOT NEW.id OR OLD.sync_id IS NOT NEW.sync_id OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL))"
constexpr std::string_view kMovedSql = VELTO_MOVED;
constexpr std::string_view kKeyedSql = VELTO_KEYED;
constexpr std::string_view kUpdateEventSql =
    "AFTER UPDATE OF id, sync_id, session_id, deleted_at, created_at ON observations WHEN " VELTO_MOVED
    " OR " VELTO_KEYED;
#undef VELTO_KEYED
#undef VELTO_MOVED

std::string memory_insert_sql() {
  return fmt::format(
      "CREATE TRIGGER {} AFTER INSERT ON observations BEGIN {} UPDATE kept_memory_totals SET live = live + 1 "
      "WHERE NEW.deleted_at IS NULL; {} END;\n",
      kTriggers[0],
      fmt::format(fmt::runtime(kSessionGainsSql), "NEW.session_id", "datetime(NEW.created_at)",
                  " AND NEW.deleted_at IS NULL"),
      fmt::format(fmt::runtime(kNewMemoryHidesSql), "NEW.sync_id"));
}

std::string memory_delete_sql() {
  return fmt::format(
      "CREATE TRIGGER {} AFTER DELETE ON observations BEGIN DELETE FROM kept_superseded WHERE memory_id = OLD.id; "
      "{} UPDATE kept_memory_totals SET live = live - 1 WHERE OLD.deleted_at IS NULL; {} END;\n",
      kTriggers[1],
      fmt::format(fmt::runtime(kSessionLosesSql), "OLD.session_id", "datetime(OLD.created_at)",
                  " AND OLD.deleted_at IS NULL"),
      fmt::format(fmt::runtime(kTargetsAgainSql), "OLD.sync_id", " AND OLD.deleted_at IS NULL"));
}

std::string memory_update_sql() {
  const std::string keyed = fmt::format(" AND {}", kKeyedSql);
  return fmt::format(
      "CREATE TRIGGER {} {} BEGIN {} {} UPDATE kept_memory_totals SET live = live + (NEW.deleted_at IS NULL) - "
      "(OLD.deleted_at IS NULL) WHERE (NEW.deleted_at IS NULL) <> (OLD.deleted_at IS NULL); DELETE FROM "
      "kept_superseded WHERE memory_id = OLD.id{}; {} {} INSERT OR IGNORE INTO kept_superseded (memory_id) SELECT "
      "o.id FROM observations o WHERE o.id = NEW.id AND o.deleted_at IS NULL AND {}{}; END;\n",
      kTriggers[2], kUpdateEventSql,
      fmt::format(fmt::runtime(kSessionLosesSql), "OLD.session_id", "datetime(OLD.created_at)",
                  fmt::format(" AND OLD.deleted_at IS NULL AND (NEW.deleted_at IS NOT NULL OR {})", kMovedSql)),
      fmt::format(fmt::runtime(kSessionGainsSql), "NEW.session_id", "datetime(NEW.created_at)",
                  fmt::format(" AND NEW.deleted_at IS NULL AND (OLD.deleted_at IS NOT NULL OR {})", kMovedSql)),
      keyed, fmt::format(fmt::runtime(kTargetsAgainSql), "OLD.sync_id", keyed),
      fmt::format(fmt::runtime(kTargetsAgainSql), "NEW.sync_id", keyed), VELTO_HIDDEN("o"), keyed);
}

// A session's row made again from its memories; a session that took another's id (a replacing
// write) takes its row's place.
std::string session_sql() {
  const std::string remade =
      fmt::format("DELETE FROM kept_session_activity WHERE session_id = NEW.id; {}{}s.rowid = NEW.rowid;",
                  kInsertSessionSql, kSessionRowsSql);
  return fmt::format(
      "CREATE TRIGGER {} AFTER INSERT ON sessions BEGIN {} END;\n"
      "CREATE TRIGGER {} AFTER DELETE ON sessions BEGIN DELETE FROM kept_session_activity WHERE rid = OLD.rowid; "
      "END;\n"
      "CREATE TRIGGER {} AFTER UPDATE ON sessions WHEN OLD.rowid IS NOT NEW.rowid OR OLD.id IS NOT NEW.id OR "
      "OLD.started_at IS NOT NEW.started_at BEGIN DELETE FROM kept_session_activity WHERE rid = OLD.rowid; {} "
      "END;\n",
      kTriggers[3], remade, kTriggers[4], kTriggers[5], remade);
}

// Only a judged supersedes hides: a pending relation, which a save writes, passes untouched.
std::string relation_sql() {
  return fmt::format(
      "CREATE TRIGGER {} AFTER INSERT ON memory_relations WHEN " VELTO_JUDGED_SUPERSEDES(
          "NEW") " BEGIN INSERT OR IGNORE INTO kept_superseded (memory_id) SELECT o.id FROM observations o WHERE "
                 "o.sync_id = NEW.target_id AND o.deleted_at IS NULL AND EXISTS (SELECT 1 FROM observations src "
                 "WHERE src.sync_id = NEW.source_id AND src.deleted_at IS NULL); END;\n"
                 "CREATE TRIGGER {} AFTER DELETE ON memory_relations WHEN " VELTO_JUDGED_SUPERSEDES(
                     "OLD") " BEGIN {} END;\n"
                            "CREATE TRIGGER {} AFTER UPDATE OF source_id, target_id, judgment_status, relation ON "
                            "memory_relations WHEN " VELTO_JUDGED_SUPERSEDES(
                                "OLD") " OR " VELTO_JUDGED_SUPERSEDES("NEW") " BEGIN {} {} END;\n",
      kTriggers[6], kTriggers[7], fmt::format(fmt::runtime(kSyncIdAgainSql), "OLD.target_id", ""), kTriggers[8],
      fmt::format(fmt::runtime(kSyncIdAgainSql), "OLD.target_id", ""),
      fmt::format(fmt::runtime(kSyncIdAgainSql), "NEW.target_id", ""));
}
#undef VELTO_JUDGED_SUPERSEDES
#undef VELTO_HIDDEN

// How many of the set's parts the store has, and whether it has the index they stand on.
struct Parts {
  std::size_t found = 0;
  bool time_order = false;
};

std::expected<Parts, StoreError> parts(Db& db) {
  Parts out;
  auto read = each_schema_name(db, [&](std::string_view name) {
    if (std::find(kParts.begin(), kParts.end(), name) != kParts.end()) ++out.found;
    if (name == kTimeOrderIndex) out.time_order = true;
  });
  if (!read) return std::unexpected(StoreError::database(std::move(read.error())));
  return out;
}

std::string drop_sql() {
  std::string sql;
  for (const auto name : kTriggers) sql += fmt::format("DROP TRIGGER IF EXISTS {};\n", name);
  for (const auto name : {kSessionsTable, kTotalsTable, kSupersededTable})
    sql += fmt::format("DROP TABLE IF EXISTS {};\n", name);
  return sql;
}

// The whole set made anew: the rows first, then their indexes, then the triggers.
std::string build_sql() {
  std::string sql = drop_sql();
  sql += kCreateSql;
  sql += fmt::format("{}{}1;\n", kInsertSessionSql, kSessionRowsSql);
  sql += "INSERT INTO kept_memory_totals (one, live) SELECT 1, count(*) FROM observations WHERE deleted_at IS NULL;\n";
  sql += fmt::format("INSERT INTO kept_superseded (memory_id) {};\n", kHiddenRowsSql);
  sql += kIndexesSql;
  sql += memory_insert_sql() + memory_delete_sql() + memory_update_sql() + session_sql() + relation_sql();
  return sql;
}

// What the kept tables differ in from the rows, both ways (a volatile start's time is the read's).
std::string mismatch_sql() {
  const std::string kept =
      "SELECT rid, session_id, live, iif(volatile, NULL, last), volatile FROM "
      "kept_session_activity";
  const std::string fresh =
      fmt::format("SELECT rid, sid, live, iif(volatile, NULL, last), volatile FROM ({}1)", kSessionRowsSql);
  return fmt::format(
      "SELECT (SELECT count(*) FROM ({0} EXCEPT {1})) + (SELECT count(*) FROM ({1} EXCEPT {0})) "
      "+ ((SELECT count(*) FROM kept_session_activity) <> (SELECT count(*) FROM sessions)) "
      "+ ((SELECT count(*) FROM kept_memory_totals) <> 1) "
      "+ ((SELECT live FROM kept_memory_totals) IS NOT (SELECT count(*) FROM observations WHERE deleted_at IS NULL)) "
      "+ (SELECT count(*) FROM (SELECT memory_id FROM kept_superseded EXCEPT {2})) "
      "+ (SELECT count(*) FROM ({2} EXCEPT SELECT memory_id FROM kept_superseded))",
      kept, fresh, kHiddenRowsSql);
}

}  // namespace

std::expected<bool, StoreError> present(Db& db) {
  auto found = parts(db);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->found == kParts.size() && found->time_order;
}

void add(Db& db) {
  auto found = parts(db);
  if (!found || found->found == kParts.size() || !found->time_order) return;
  static const std::string kBuild = build_sql();
  (void)write_without_waiting(db, kBuild, "keep the dashboard's counts");
}

std::expected<bool, StoreError> match_rows(Db& db) {
  static const std::string kSql = mismatch_sql();
  auto n = first_integer(db, kSql);
  if (!n) return std::unexpected(StoreError::database(std::move(n.error())));
  return *n == 0;
}

}  // namespace velto::store::dashboard_counts

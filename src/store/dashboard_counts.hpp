#pragma once
// What the dashboard's first frame counts, kept beside the rows: each session's live memories and
// latest time, the store's live memories, and the memories a judged supersedes hides. The
// interface then reads one page of sessions down an index of that time and its totals in a few
// lookups, however many memories the store holds.
//
// Three tables and the triggers that keep them, beside the version's schema: the gate adds them to
// a current store that has the index of the memories' time order (whose expression refuses a time
// that reads the clock, so a memory's kept time is what a read would give), filled in one pass, and
// fills them anew whenever one part is missing, as after a build that rebuilt a table. The
// triggers live in the store, so the writes of a build without them keep the figures exact too; a
// build without them ignores the tables. They refuse no row: a trigger only moves the figures of
// the sessions and memories a write touches.
//
// kept_session_activity: one row per session (by its rowid, with its id): its live memories, and
// its latest time as the sessions' page orders it (the greatest datetime() of its live memories,
// NULL when none is readable; without live memories datetime() of its start, NULL and `volatile`
// set when that text may read the clock, which is left to the read). kept_memory_totals: one row,
// the live memories. kept_superseded: the ids of the live memories a judged supersedes from a live
// memory hides.
//
// The gate knows the set by its names alone: a change to what a table holds or a trigger does
// takes new names (and drops the old ones).

#include <array>
#include <expected>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store::dashboard_counts {

inline constexpr std::string_view kSessionsTable = "kept_session_activity";
inline constexpr std::string_view kTotalsTable = "kept_memory_totals";
inline constexpr std::string_view kSupersededTable = "kept_superseded";
inline constexpr std::array<std::string_view, 3> kIndexes = {"kept_session_lookup", "kept_session_order",
                                                             "kept_session_volatile"};
inline constexpr std::array<std::string_view, 9> kTriggers = {
    "kept_dashboard_memory_insert",   "kept_dashboard_memory_delete",   "kept_dashboard_memory_update",
    "kept_dashboard_session_insert",  "kept_dashboard_session_delete",  "kept_dashboard_session_update",
    "kept_dashboard_relation_insert", "kept_dashboard_relation_delete", "kept_dashboard_relation_update"};
// Every part the store holds of it.
inline constexpr std::array<std::string_view, 15> kParts = {
    kSessionsTable, kTotalsTable, kSupersededTable, kIndexes[0],  kIndexes[1],
    kIndexes[2],    kTriggers[0], kTriggers[1],     kTriggers[2], kTriggers[3],
    kTriggers[4],   kTriggers[5], kTriggers[6],     kTriggers[7], kTriggers[8]};
// The index whose presence the set stands on (see above).
inline constexpr std::string_view kTimeOrderIndex = "idx_obs_created_order";

// The reads: the live memories, the memories judged supersedes hide, whether any session's time is
// left to the read, and the sessions' page (a project filter on s, then the limit and offset) in
// the columns of the sessions' listing.
inline constexpr std::string_view kLiveMemoriesSql = "SELECT live FROM kept_memory_totals";
inline constexpr std::string_view kSupersededCountSql = "SELECT count(*) FROM kept_superseded";
inline constexpr std::string_view kAnyVolatileSql =
    "SELECT EXISTS (SELECT 1 FROM kept_session_activity WHERE volatile <> 0)";
inline constexpr std::string_view kSessionsPageHead =
    "SELECT s.id, s.project, s.started_at, s.ended_at, s.summary, k.live, k.last FROM kept_session_activity k "
    "CROSS JOIN sessions s ON s.rowid = k.rid WHERE 1 = 1";
inline constexpr std::string_view kSessionsPageTail = " ORDER BY k.last DESC, k.session_id DESC LIMIT ? OFFSET ?";

// True when the tables, their indexes, every trigger that keeps them and the index they stand on
// are in the store.
std::expected<bool, StoreError> present(Db& db);

// Adds the kept tables, filled from the rows, to a store that has the index they stand on and
// lacks any part of them. It does not wait for another writer (as the speed indexes do not): a busy
// store gets them at a later open, and is read without them until then. A failure changes nothing.
void add(Db& db);

// True when the kept tables hold what the rows give now. Asks the present tables; call it when
// present() is true.
std::expected<bool, StoreError> match_rows(Db& db);

}  // namespace velto::store::dashboard_counts

#pragma once
// The pending relations' counts kept beside the rows, so that the session-start hook reads how
// many pairs wait for a verdict, and which are the oldest, in a few lookups however many wait.
//
// Two tables and the triggers that keep them, beside the version's schema: the gate adds them to
// a current store (filled in one pass) and fills them anew whenever one of them is missing, as
// after a build that rebuilt a table. The triggers live in the store, so the writes of a build
// without them keep the counts exact too; a build without them ignores the tables, and reads and
// checks the store as before. They refuse no row: a trigger only rewrites the kept rows of the
// relations a write touches.
//
// kept_pending_pairs: one row per pending relation and project it counts under ('' for every
// project, then each live end's non-empty project): the rows the relation filter's joins give it
// there, the same when the pair is judgeable (else 0), and datetime(created_at), the order the
// oldest are listed in (NULL, and `volatile` set, for a time that may read the clock, which is
// left to the read). kept_pending_counts: their sums by project.
//
// The gate knows the set by its names alone: a change to what a table holds or a trigger does
// takes new names (and drops the old ones), or a store made before it keeps the old triggers.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store::pending_counts {

inline constexpr std::string_view kPairsTable = "kept_pending_pairs";
inline constexpr std::string_view kCountsTable = "kept_pending_counts";
inline constexpr std::string_view kOrderIndex = "kept_pending_order";
// The triggers that keep them: the sums' two, then those of the memories and the relations.
inline constexpr std::array<std::string_view, 8> kTriggers = {"kept_pending_add",
                                                              "kept_pending_remove",
                                                              "kept_pending_memory_insert",
                                                              "kept_pending_memory_delete",
                                                              "kept_pending_memory_update",
                                                              "kept_pending_relation_insert",
                                                              "kept_pending_relation_delete",
                                                              "kept_pending_relation_update"};

// The reads of the kept tables: the figures of a project (?1), and its oldest judgeable
// relations by the kept time, the volatile times read now.
inline constexpr std::string_view kCountsOfProjectSql =
    "SELECT pending, judgeable FROM kept_pending_counts WHERE project = ?1";
inline constexpr std::string_view kOldestOfProjectSql =
    "SELECT relation_id, sort_key FROM kept_pending_pairs WHERE project = ?1 AND volatile = 0 AND judgeable > 0 "
    "ORDER BY sort_key, relation_id LIMIT ?2";
inline constexpr std::string_view kVolatileOfProjectSql =
    "SELECT k.relation_id, datetime(r.created_at) FROM kept_pending_pairs k JOIN memory_relations r "
    "ON r.id = k.relation_id WHERE k.project = ?1 AND k.volatile = 1 AND k.judgeable > 0";

// True when the tables, their index and every trigger that keeps them are in the store.
std::expected<bool, StoreError> present(Db& db);

// Adds the kept tables, filled from the rows, to a store that lacks any part of them. It does not
// wait for another writer (as the speed indexes do not): a busy store gets them at a later open,
// and is read without them until then. A failure changes nothing.
void add(Db& db);

// True when the kept tables hold what the rows give now: each pending relation's rows and the
// sums by project. Asks the present tables; call it when present() is true.
std::expected<bool, StoreError> match_rows(Db& db);

}  // namespace velto::store::pending_counts

#pragma once
// The memories' titles kept in a full-text index of their three-letter pieces, so that the title
// fallback of a search finds the few titles that can hold a word, or learns that none can, without
// reading every title.
//
// One FTS5 table over observations.title (tokenizer trigram, which folds case; no positions, no
// lengths) and the three triggers that keep it, beside the version's schema: the gate adds them to
// a current store, filled in one pass, and makes them anew whenever one part is missing, as after
// a build that rebuilt a table. The triggers live in the store, so the writes of a build without
// them keep the index exact too; a build without them ignores it. They refuse no row: each only
// adds a memory's title to the index or takes it out.
//
// What the index answers is only where a word may be: a title holds a run of plain ASCII letters
// of a word only when the index has each of the run's pieces for it. The title test itself is
// made on the memories it names.
//
// The gate knows the set by its names alone: a change to what the index holds or a trigger does
// takes new names (and drops the old ones).

#include <array>
#include <expected>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store::title_grams {

inline constexpr std::string_view kTable = "kept_title_grams";
inline constexpr std::array<std::string_view, 3> kTriggers = {"kept_title_grams_insert", "kept_title_grams_delete",
                                                              "kept_title_grams_update"};
// Every part the store holds of it: the table, the shadow tables FTS5 keeps it in (no lengths, so
// no docsize; the text stays in observations, so no content) and the triggers.
inline constexpr std::array<std::string_view, 7> kParts = {
    kTable,      "kept_title_grams_data", "kept_title_grams_idx", "kept_title_grams_config", kTriggers[0], kTriggers[1],
    kTriggers[2]};

// The memories whose title may hold every piece of an FTS5 expression (each piece quoted), bound
// to the parameter whose number follows.
inline constexpr std::string_view kCandidatesSql = "SELECT rowid FROM kept_title_grams WHERE kept_title_grams MATCH ?";

// True when the index, its tables and every trigger that keeps it are in the store.
std::expected<bool, StoreError> present(Db& db);

// Adds the index, filled from the titles, to a store that lacks any part of it. It does not wait
// for another writer (as the speed indexes do not): a busy store gets it at a later open, and is
// searched without it until then. A failure changes nothing, but for an index that cannot be
// dropped, whose triggers are dropped so that it refuses no write.
void add(Db& db);

// The whole set made anew from the titles, in the caller's write transaction: for a bulk write that
// dropped its triggers (every row it adds would otherwise reach the index one by one, and a title
// it revises makes FTS5 write out what it holds).
std::expected<void, StoreError> make_anew(Db& db);

// Rewrites the index into one segment (FTS5's 'optimize'), in the caller's write transaction,
// when the store has it.
std::expected<void, StoreError> optimize(Db& db);

// True when the index holds what the titles give now, piece for piece. Asks the present index;
// call it when present() is true.
std::expected<bool, StoreError> match_rows(Db& db);

}  // namespace velto::store::title_grams

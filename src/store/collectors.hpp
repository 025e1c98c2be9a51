#pragma once
// Small producers that store operations pass their intermediate results through.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace velto::store {

// The index-maintenance triggers of the schema, in the order they are dropped and restored.
inline constexpr std::array<std::string_view, 15> kIndexTriggerNames = {
    "obs_fts_insert",   "obs_fts_delete",   "obs_fts_update",    "obs_exact_insert",      "obs_exact_delete",
    "obs_exact_update", "obs_stems_insert", "obs_stems_update",  "obs_stems_identifiers", "stems_fts_insert",
    "stems_fts_delete", "stems_fts_update", "prompt_fts_insert", "prompt_fts_delete",     "prompt_fts_update"};

// The text split at runs of Unicode white space, double quotes removed from each piece, and
// each non-empty piece wrapped in double quotes: one FTS5 phrase per term.
std::vector<std::string> quoted_terms(std::string_view text);

// Drops each index-maintenance trigger, one statement per name in list order, before a bulk
// copy. Yields the names whose statement succeeded; a trigger that did not exist counts as
// dropped. A failure of one name is passed over.
std::vector<std::string_view> drop_index_triggers(Db& db);

}  // namespace velto::store

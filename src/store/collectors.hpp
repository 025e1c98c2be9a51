#pragma once
// Small producers that store operations pass their intermediate results through.

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace velto::store {

// The text split at runs of Unicode white space, double quotes removed from each piece, and
// each non-empty piece wrapped in double quotes: one FTS5 phrase per term.
std::vector<std::string> quoted_terms(std::string_view text);

// Drops each full-text trigger (schema::kFullTextTriggers), one statement per name in list order,
// before a bulk copy. Yields the names whose statement succeeded; a trigger that did not exist counts as
// dropped. A failure of one name is passed over.
std::vector<std::string_view> drop_index_triggers(Db& db);

}  // namespace velto::store

#pragma once
// The title fallback of an all-words search: memories whose title holds every word of the query.

#include <cstdint>
#include <expected>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/ranked_query.hpp"
#include "search/records.hpp"
#include "store/error.hpp"

namespace velto::search {

// Memories whose title holds every query word (ASCII-lowered title), newest first.
std::expected<std::vector<RankedHit>, store::StoreError> title_substring_stage(SearchContext& ctx,
                                                                               const rules::ParsedQuery& query,
                                                                               const SearchOptions& options,
                                                                               std::uint64_t limit);

}  // namespace velto::search

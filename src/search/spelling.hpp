#pragma once
// The spelling fallback of an all-words search: the query's unknown terms replaced by the closest
// terms of the unstemmed vocabulary.

#include <expected>
#include <optional>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/ranked_query.hpp"
#include "search/records.hpp"
#include "store/error.hpp"

namespace velto::search {

struct SpellingCorrection {
  // Every query term, the unknown ones replaced by their corrections.
  rules::PlainTerms terms;
  std::vector<Correction> corrections;
};

// Replaces every term no live memory holds by its closest vocabulary term, or answers nothing
// when some unknown term has no candidate. Only the existence check can fail the search.
std::expected<std::optional<SpellingCorrection>, store::StoreError> correct_query_spelling(
    SearchContext& ctx, const rules::ParsedQuery& query);

}  // namespace velto::search

#pragma once
// The full-text stages of a memory search: the exact stage over the three indexes, with the
// Snowball stage inside it, and the relaxed stages the entry falls back to (prefixes, subsets of
// the terms, any of the terms).

#include <cstdint>
#include <expected>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/ranked_query.hpp"
#include "search/records.hpp"
#include "store/error.hpp"

namespace velto::search {

// The exact stage: Porter, unstemmed and Snowball lists fused by reciprocal rank.
std::expected<std::vector<RankedHit>, store::StoreError> lexical_stage(SearchContext& ctx,
                                                                       const rules::PlainTerms& terms, MatchMode mode,
                                                                       const SearchOptions& options,
                                                                       std::uint64_t limit);

// The Snowball index, once per stemmed language present in the store. Never fails.
std::vector<RankedHit> stemmed_stage(SearchContext& ctx, const rules::PlainTerms& terms, MatchMode mode,
                                     const SearchOptions& options, std::uint64_t limit, bool partial);

// Porter and Snowball lists merged by best rank; the base of the relaxed stages.
std::expected<std::vector<RankedHit>, store::StoreError> lexical_terms_stage(SearchContext& ctx,
                                                                             const rules::PlainTerms& terms,
                                                                             MatchMode mode,
                                                                             const SearchOptions& options,
                                                                             std::uint64_t limit);

// The relaxed stages, each on the query as parsed once by the entry.
std::expected<std::vector<RankedHit>, store::StoreError> prefix_stage(SearchContext& ctx,
                                                                      const rules::ParsedQuery& query,
                                                                      const SearchOptions& options,
                                                                      std::uint64_t limit);
std::expected<std::vector<RankedHit>, store::StoreError> term_subset_stage(SearchContext& ctx,
                                                                           const rules::ParsedQuery& query,
                                                                           const SearchOptions& options,
                                                                           std::uint64_t limit);
std::expected<std::vector<RankedHit>, store::StoreError> any_terms_stage(SearchContext& ctx,
                                                                         const rules::ParsedQuery& query,
                                                                         const SearchOptions& options,
                                                                         std::uint64_t limit);

// The hits, in order, whose rank is at most `factor` times the median rank (the rank at
// position n / 2 of the ranks sorted ascending). Ranks are negative, so a kept hit scores at
// least `factor` times as strongly as the median.
std::vector<RankedHit> keep_standouts(std::vector<RankedHit> hits, double factor);

}  // namespace velto::search

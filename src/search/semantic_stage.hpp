#pragma once
// The last stage of an all-words search: memories found by meaning, and the rules that choose
// and fuse them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/ranked_query.hpp"
#include "search/records.hpp"

namespace velto::search {

struct SemanticCandidate {
  std::int64_t id = 0;
  float similarity = 0;
  std::string type;
};

inline constexpr float kSemanticThreshold = 0.3f;
inline constexpr std::size_t kSemanticFusionDepth = 5;

// Candidates at or above the threshold, in order; NaN never passes.
std::vector<SemanticCandidate> retain_above_threshold(std::vector<SemanticCandidate> candidates, float threshold);
// Stable sort by similarity descending (IEEE total order), equal ones by ascending id, then the
// first candidate of each id only.
std::vector<SemanticCandidate> dedup_hits(std::vector<SemanticCandidate> candidates);
std::vector<RankedHit> semantic_candidates_to_hits(const std::vector<SemanticCandidate>& candidates);
// Reciprocal-rank fusion of the lexical list with the first min(5, limit) semantic hits.
std::vector<RankedHit> fuse_semantic_hits(std::vector<RankedHit> lexical, std::vector<RankedHit> semantic,
                                          std::uint64_t limit);

struct SemanticSource {
  // The directory holding the database; "." when the path has none.
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> model_dir;
};

// Memories found by meaning: alone when the words found nothing (`lexical_found` false), else
// fused into the lexical list. Any failure logs and answers the lexical list unchanged.
std::vector<RankedHit> semantic_stage(SearchContext& ctx, const SemanticSource& source, std::string_view query,
                                      const SearchOptions& options, std::uint64_t limit, std::vector<RankedHit> lexical,
                                      bool lexical_found);

}  // namespace velto::search

#pragma once
// The records every search stage shares: the caller's filters, the ranked hit a stage hands
// on, and the full results with the flags that say how each memory was found.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rules/project_name.hpp"
#include "store/records.hpp"

namespace velto::search {

enum class MatchMode { All, Any };

// The filters of one search. The search normalises its own copy of the type and scope; the
// caller's stays as given.
struct SearchOptions {
  std::optional<std::uint64_t> limit;  // absent: 10
  std::optional<std::string> type;
  std::optional<rules::ProjectName> project;
  std::optional<std::string> scope;
  MatchMode match_mode = MatchMode::All;
  bool semantic = false;
};

// One entry of a stage's hit list, best first.
struct RankedHit {
  std::string type;
  std::int64_t id = 0;
  // bm25 for the full-text stages (never positive, lower is better); see the stage for others.
  double rank = 0;
  bool partial = false;
  bool semantic = false;

  bool operator==(const RankedHit&) const = default;
};

struct SearchHit {
  store::Observation observation;
  double rank = 0;
  // Found by a relaxed stage that did not need every word.
  bool partial = false;
  // Found by meaning rather than by the words.
  bool semantic = false;
};

// (the term as typed, the term searched instead)
using Correction = std::pair<std::string, std::string>;

struct SearchOutcome {
  std::vector<SearchHit> hits;
  // More memories matched than the effective limit.
  bool truncated = false;
  // Set only when the spelling-corrected query supplied the hits.
  std::vector<Correction> corrections;
};

// The merge map of a stage as a list, in ascending id order.
std::vector<RankedHit> hits_in_id_order(std::map<std::int64_t, RankedHit> hits);

// The ranked hits, in their order, as full results: each takes its memory out of `loaded`, so an
// id listed twice yields one result and an id without a loaded memory yields none.
std::vector<SearchHit> ranked_search_hits(const std::vector<RankedHit>& ranked,
                                          std::map<std::int64_t, store::Observation>& loaded);

// The memory's fields in column order, then "rank", "partial", "semantic".
nlohmann::ordered_json search_hit_json(const SearchHit& hit);

}  // namespace velto::search

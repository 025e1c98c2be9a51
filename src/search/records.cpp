/*
 * Turns ranked hits into id-ordered lists, full results and the JSON of one result; full results
 * take their memories by move out of the caller's map.
 */
#include "search/records.hpp"

#include <nlohmann/json.hpp>

namespace velto::search {

std::vector<RankedHit> hits_in_id_order(std::map<std::int64_t, RankedHit> hits) {
  std::vector<RankedHit> out;
  out.reserve(hits.size());
  for (auto& [id, hit] : hits) out.push_back(std::move(hit));
  return out;
}

std::vector<SearchHit> ranked_search_hits(const std::vector<RankedHit>& ranked,
                                          std::map<std::int64_t, store::Observation>& loaded) {
  std::vector<SearchHit> out;
  out.reserve(ranked.size());
  for (const RankedHit& hit : ranked) {
    // Extracting removes the entry, so for ids 7, 9, 7 with both loaded the second 7 finds nothing
    // and is skipped.
    auto node = loaded.extract(hit.id);
    if (node.empty()) continue;
    out.push_back(SearchHit{std::move(node.mapped()), hit.rank, hit.partial, hit.semantic});
  }
  return out;
}

nlohmann::ordered_json search_hit_json(const SearchHit& hit) {
  nlohmann::ordered_json out = store::observation_json(hit.observation);
  out["rank"] = hit.rank;
  out["partial"] = hit.partial;
  out["semantic"] = hit.semantic;
  return out;
}

}  // namespace velto::search

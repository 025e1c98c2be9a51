#pragma once
// The repairs `velto doctor --repair` runs: missing full-text triggers put back, the search
// indexes rebuilt, stale hashes taken again, stored type words folded onto the canonical
// types, and versions whose memory is gone deleted.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/store.hpp"

namespace velto::doctor {

// One rebuilt full-text index with its document counts; -1 stands for a count that could not be read.
struct IndexRebuild {
  std::string index;
  std::int64_t rows_before = -1;
  std::int64_t rows_after = -1;

  bool operator==(const IndexRebuild&) const = default;
};

// The triggers that were missing, in list order; each is re-created from its newest schema text.
// Statements run one by one, so a trigger re-created before a failure stays.
std::expected<std::vector<std::string_view>, store::StoreError> restore_missing_triggers(store::Store& store);

// Refreshes the stems and rebuilds the four full-text indexes from their rows, one entry per index.
std::expected<std::vector<IndexRebuild>, store::StoreError> rebuild_search_indexes(store::Store& store);

// The number of live memories whose stored hash was missing or no longer matched their content.
std::expected<std::int64_t, store::StoreError> recompute_normalized_hashes(store::Store& store);

// The number of memory rows whose type word was folded onto a canonical type.
std::expected<std::int64_t, store::StoreError> normalize_observation_types(store::Store& store);

// The number of version rows deleted because no memory row carries their sync id.
std::expected<std::int64_t, store::StoreError> prune_orphan_versions(store::Store& store);

}  // namespace velto::doctor

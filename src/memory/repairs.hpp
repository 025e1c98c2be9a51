#pragma once
// The memory rows the doctor's repairs put back in the form a write gives them, and the earlier
// texts they remove, inside the caller's write transaction.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::memory {

// Sets the memory's normalised hash, the one its content gives.
std::expected<void, store::StoreError> set_normalized_hash(store::Db& db, std::int64_t id, std::string_view hash);

// Writes every memory of type `stored` with type `canonical` instead; how many rows changed.
std::expected<std::int64_t, store::StoreError> fold_memory_type(store::Db& db, std::string_view stored,
                                                                std::string_view canonical);

// The condition the orphan versions are selected by, for their count and their prune.
inline constexpr std::string_view kOrphanVersionCondition =
    "NOT EXISTS (SELECT 1 FROM observations WHERE observations.sync_id = observation_versions.observation_sync_id)";

// Deletes every version whose sync id no memory row carries; how many rows went.
std::expected<std::int64_t, store::StoreError> prune_orphan_versions(store::Db& db);

}  // namespace velto::memory

#pragma once
// The memory rows the doctor's repairs put back in the form a write gives them, inside the
// caller's write transaction.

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

}  // namespace velto::memory

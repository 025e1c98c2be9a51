#pragma once
// Pins and the review queue: memories whose review date has come.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

// Sets or clears the pin; local to this store, so neither updated_at nor the journal moves.
std::expected<void, store::StoreError> set_pinned(store::Store& store, std::int64_t id,
                                                  std::optional<std::string_view> expected_project, bool pinned);

// Live memories whose review date has come, oldest date first.
std::expected<std::vector<store::Observation>, store::StoreError> review_queue(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::uint64_t> limit);

std::expected<std::int64_t, store::StoreError> count_due_reviews(store::Store& store,
                                                                 const std::optional<rules::ProjectName>& project);

// Starts the memory's review clock again from now (clears it for a type without a window).
std::expected<void, store::StoreError> mark_reviewed(store::Store& store, std::int64_t id,
                                                     std::optional<std::string_view> expected_project);

}  // namespace velto::memory

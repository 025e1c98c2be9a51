#pragma once
// Revising one live memory in place: new fields, and a body written whole or by find and replace.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "memory/save.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

// The requested change; an absent field keeps the stored value.
struct ObservationEdit {
  std::optional<std::string> type;
  std::optional<std::string> title;
  // The whole new body; refused together with `find`.
  std::optional<std::string> content;
  // Exact text of the stored body to replace; must occur exactly once.
  std::optional<std::string> find;
  // What replaces the span `find` names; absent removes it.
  std::optional<std::string> replace;
  // An empty name takes the memory out of any project.
  std::optional<rules::ProjectName> project;
  std::optional<std::string> scope;
  std::optional<std::string> topic_key;
};

struct UpdateOutcome {
  store::Observation observation;
  // A find/replace result over the stored-text limit was cut; its redacted length before the cut.
  bool truncated = false;
  std::uint64_t untruncated_bytes = 0;
  // Any new body, find/replace or whole, that was cut: its redacted length before the cut.
  std::optional<std::uint64_t> body_cut_from;
  // Present exactly when the title or the body changed.
  std::optional<ReplacedBody> replaced;
};

inline constexpr std::string_view kReplaceNeedsFind =
    "replace needs find: name the span to replace, or write the whole body with content";
inline constexpr std::string_view kFindEmpty = "find cannot be empty";
inline constexpr std::string_view kFindAndContent = "find and content are two ways to write the body; pass one";

// Revises one live memory in place. `expected_project` names the project it belongs to
// before the edit; the edit's project names where it goes.
std::expected<UpdateOutcome, store::StoreError> update_observation(store::Store& store, std::int64_t id,
                                                                   std::optional<std::string_view> expected_project,
                                                                   const ObservationEdit& edit);

// Non-overlapping occurrences of `needle` (not empty) in `haystack`, left to right.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

}  // namespace velto::memory

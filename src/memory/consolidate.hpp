#pragma once
// Consolidating memories: one new memory that supersedes its sources.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

struct ConsolidationDraft {
  std::string session_id;
  std::string title;
  std::string content;
  std::string type;
  std::string scope;
  // The memories the new one replaces, in order.
  std::vector<std::int64_t> source_ids;
  std::optional<std::string> tool_name;
  // When absent, the first source's project.
  std::optional<std::string> project;
  std::optional<std::string> topic_key;
  // The project every source must belong to.
  std::optional<std::string> expected_project;
};

struct ConsolidateOutcome {
  store::Observation observation;
  // One judged "supersedes" relation per source, in the order of source_ids.
  std::vector<store::Relation> relations;
  std::vector<std::int64_t> sources;
  // The sources' pending relations, carried to the new memory or orphaned (settle_pending_of_replaced).
  std::uint64_t pending_carried = 0;
  std::uint64_t pending_dropped = 0;
};

// The list checks that come before any transaction: not empty, no id twice (the first repeat
// in list order is named). A caller may run them before it settles anything else.
std::expected<void, store::StoreError> check_source_ids(const std::vector<std::int64_t>& ids);

// Writes one new memory and a judged "supersedes" relation from it to every source, in one
// transaction. The sources stay as they are; the relations hide them, and the sources' pending
// relations are settled in the same transaction.
std::expected<ConsolidateOutcome, store::StoreError> consolidate_observations(
    store::Store& store, const ConsolidationDraft& draft, std::optional<std::string_view> directory);

}  // namespace velto::memory

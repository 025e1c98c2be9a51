#pragma once
// The read-only lists and counts of memories: the context of a session, pinned memories,
// the newest summary of each session, the recent list, the paged browse and session lists.
// Every list leaves soft-deleted memories out; the context, pinned, summary, recent and
// browse lists also leave out memories a live memory has been judged to supersede.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

struct PinnedObservations {
  std::vector<store::Observation> observations;
  // Pinned memories beyond the limit.
  std::uint64_t left_out = 0;
};

struct ObservationPage {
  std::vector<store::Observation> observations;
  std::int64_t total = 0;
};

// Newest unpinned memories, session summaries left out; a limit of 0 lists one.
std::expected<std::vector<store::Observation>, store::StoreError> context_observations(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::string_view> scope,
    std::uint64_t limit);

// Pinned memories newest first, summaries included: the first `limit`, and how many more there are.
std::expected<PinnedObservations, store::StoreError> pinned_observations(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::string_view> scope,
    std::uint64_t limit);

// The newest summary of each of the sessions, newest first.
std::expected<std::vector<store::Observation>, store::StoreError> latest_session_summaries(
    store::Store& store, std::span<const std::string> session_ids);

namespace detail {
// How latest_session_summaries finds a session's summaries: through the store's index of them
// (when it has one), or by reading whole the shorter of its memories and the store's summaries, or
// always the one named.
enum class SummaryLookup { ThroughIndex, Shorter, ThroughSessions, ThroughSummaries };
std::expected<std::vector<store::Observation>, store::StoreError> latest_session_summaries_read(
    store::Store& store, std::span<const std::string> session_ids, SummaryLookup lookup);
}  // namespace detail

// Newest memories; without a limit the review page size.
std::expected<std::vector<store::Observation>, store::StoreError> recent_observations(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::uint64_t> limit,
    bool include_summaries);

// When the newest memory recent_observations(store, project, 1, true) would give was created,
// or nothing when there is none: a caller that needs only the time is spared reading the row.
std::expected<std::optional<std::string>, store::StoreError> newest_observation_time(
    store::Store& store, const std::optional<rules::ProjectName>& project);

// A page of all memories, best match first for a search text, else newest first. A caller that
// has just counted the store's live memories (doctor::store_counts) gives the count, so that the
// total of a list without a search text or projects does not count them again.
std::expected<ObservationPage, store::StoreError> browse_observations(
    store::Store& store, std::string_view search, std::span<const std::string> projects, std::uint64_t offset,
    std::uint64_t page_size, std::optional<std::int64_t> live_memories = std::nullopt);

// A page of one session's memories, oldest first; superseded memories and summaries included.
std::expected<ObservationPage, store::StoreError> session_observations(store::Store& store, std::string_view session_id,
                                                                       std::uint64_t offset, std::uint64_t page_size);

std::expected<std::int64_t, store::StoreError> count_live_observations(
    store::Store& store, const std::optional<rules::ProjectName>& project);

// Live memories, summaries aside, of every project but this one; the count stops at `limit`.
std::expected<std::int64_t, store::StoreError> count_memories_elsewhere(store::Store& store,
                                                                        const rules::ProjectName& project,
                                                                        std::uint64_t limit);

}  // namespace velto::memory

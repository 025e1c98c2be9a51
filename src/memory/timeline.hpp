#pragma once
// One memory in its place within its session: the live memories written just before and
// just after it (by id), how many more lie on each side, and the session itself.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

inline constexpr std::uint64_t kTimelineDefaultSide = 5;

struct Timeline {
  store::Observation focus;
  std::vector<store::TimelineEntry> before;  // oldest first
  std::vector<store::TimelineEntry> after;   // oldest first
  // Absent when the focus's session row is gone.
  std::optional<store::Session> session_info;
  std::int64_t before_total = 0;
  std::int64_t after_total = 0;
};

// Each side defaults to 5 and is capped at the review page size. A missing focus is
// ObservationNotFound, a soft-deleted one ObservationDeleted.
std::expected<Timeline, store::StoreError> observation_timeline(store::Store& store, std::int64_t id,
                                                                std::optional<std::uint64_t> before,
                                                                std::optional<std::uint64_t> after);

// {"focus", "before", "after", "session_info"?, "before_total", "after_total"}
nlohmann::ordered_json timeline_json(const Timeline& timeline);

}  // namespace velto::memory

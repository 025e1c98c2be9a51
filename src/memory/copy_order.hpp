#pragma once
// One order over the copies of a memory, computed from the copies alone, so that every machine
// keeps the same one of any two whatever order they reach it in: the higher revision count first
// (a copy made on top of another has counted the other's revision), then the later edit time,
// then every other replicated field, so that two different copies never compare equal. The times
// the local writers stamp, and the memory row as this machine holds it, for the comparison.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "memory/save.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::memory {

// A time as the order reads it: a store time or an RFC 3339 time (any offset) as its UTC
// "YYYY-MM-DD HH:MM:SS"; anything else, trimmed, below every time.
struct ComparableTime {
  bool is_time = false;
  std::string text;

  auto operator<=>(const ComparableTime&) const = default;
};
ComparableTime comparable_time(std::string_view text);
// Whether the text reads as a time at all.
bool is_time(std::string_view text);

// The order of two copies of one memory, each as the row it writes (MemoryRow, of which only the
// replicated fields are read: not the hash, the review date or the pin).
std::strong_ordering compare_copies(const MemoryRow& a, const MemoryRow& b);

// The hash that orders two texts of a memory: of the title and the content together.
std::string text_hash(std::string_view title, std::string_view content);

// The last time a store text can hold; a copy dated there cannot be followed by a later one.
inline constexpr std::string_view kLastStoreTime = "9999-12-31 23:59:59";

// The edit time a local write that keeps the revision count (a repeat, a soft deletion, a move to
// another project) gives a memory whose row reads `stored`: now, or a second after the stored time
// when that is later, so that the new copy follows the one it was made on even where this
// machine's clock runs behind; the stored time itself when no later one can be written, and now
// when the stored text is no time.
std::string stamp_after(std::string_view stored, std::chrono::sys_seconds now);
std::string stamp_after(std::string_view stored);

// A memory's row as this machine holds it, every column a copy carries and those the pull keeps.
struct HeldMemory {
  std::int64_t id = 0;
  std::string sync_id, session_id, type, title, content, scope, normalized_hash, created_at, updated_at;
  std::optional<std::string> tool_name, project, topic_key, last_seen_at, prompt_sync_id, directory, deleted_at;
  std::optional<std::string> review_after;
  std::int64_t revision_count = 1;
  std::int64_t duplicate_count = 1;

  // The row as a copy, its texts referring to this one's.
  MemoryRow row() const;
};

// The newest row of the sync id, deleted or not; none when this machine holds none.
std::expected<std::optional<HeldMemory>, store::StoreError> held_memory(store::Db& db, std::string_view sync_id);

}  // namespace velto::memory

#pragma once
// Review dates: the windows of the memory types that go stale, the calendar-month rule, the
// store's time texts, and the rescheduling every insert and revision runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::memory {

struct ReviewWindow {
  std::string_view type;
  int months;
};
// The memory types that go stale, with their windows in calendar months.
inline constexpr std::array<ReviewWindow, 3> REVIEW_WINDOWS = {{{"decision", 6}, {"policy", 12}, {"preference", 3}}};

std::optional<int> review_window_months(std::string_view type);

// The review date of a memory of `type` started at `start`: the window's calendar months
// later, a day the month lacks clamped to its last day, time of day kept; none for a type
// without a window.
std::optional<std::string> review_after(std::chrono::sys_seconds start, std::string_view type);

// "%Y-%m-%d %H:%M:%S" of a UTC instant.
std::string store_time_text(std::chrono::sys_seconds at);
// The same of the current time.
std::string store_time_now();
// Reads "%Y-%m-%d %H:%M:%S", else an RFC 3339 timestamp converted to UTC.
std::optional<std::chrono::sys_seconds> parse_store_time(std::string_view text);

// The review date a memory of `type` written at `created_at` is given when it has none: counted
// from `created_at` read as a store time (trimmed), else the current time; none for a type
// without a window.
std::optional<std::string> review_date_from(std::optional<std::string_view> created_at, std::string_view type);

// The review date a write leaves on a memory of `type` written at `created_at`, for a writer that
// sets it with the row: the date it had when it keeps its type and had one, else as
// review_date_from; none for a type without a window. The rule reschedule_review applies.
std::optional<std::string> review_date_for(std::string_view type, std::optional<std::string_view> created_at,
                                           std::optional<std::string_view> previous_type,
                                           std::optional<std::string_view> previous_date);

// Keeps the memory's review date in line with its type after an insert or a revision.
std::expected<void, store::StoreError> reschedule_review(store::Db& db, std::int64_t id, std::string_view new_type,
                                                         std::optional<std::string_view> previous_type);

// Sets the review date of each memory named, none clearing it: many memories in one statement.
std::expected<void, store::StoreError> set_review_dates(
    store::Db& db, std::span<const std::pair<std::int64_t, std::optional<std::string>>> dates);

}  // namespace velto::memory

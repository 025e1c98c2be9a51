// Review dates: the windows of the types that go stale, the calendar-month rule, and the
// rescheduling every insert and revision runs.

#include "memory/review.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "memory/write_support.hpp"
#include "store/rows.hpp"
#include "util/json_reader.hpp"
#include "util/rfc3339.hpp"
#include "util/text.hpp"

namespace velto::memory {
namespace {

using namespace std::chrono;
using store::Row;
using store::StoreError;

// The IS NOT NULL test leaves a row that has no date unwritten.
constexpr std::string_view kClearReviewSql =
    "UPDATE observations SET review_after = NULL WHERE id = ?1 AND review_after IS NOT NULL";
constexpr std::string_view kReadClockSql = "SELECT review_after, created_at FROM observations WHERE id = ?1";
constexpr std::string_view kSetReviewSql = "UPDATE observations SET review_after = ?1 WHERE id = ?2";
// [[id, review date or null], ...] of ?1, each set on its memory.
constexpr std::string_view kSetReviewDatesSql =
    "UPDATE observations SET review_after = json_extract(j.value, '$[1]') FROM json_each(?1) AS j "
    "WHERE observations.id = json_extract(j.value, '$[0]')";

// The text form has four year digits; a date past them is out of range.
constexpr int kLastSupportedYear = 9999;

// Reads `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Text too short for the whole field is refused before any character is read, so the loop needs
  // no bounds test.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The position moves only after the whole field has been read; a failed read leaves it where it
  // was.
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

struct Parsed {
  // The clock reading as written, with no offset applied; it is UTC only if the text says so or
  // has no zone.
  sys_seconds local;
  // Index just past the seconds. Callers decide what may follow, so text left over here is not yet
  // an error.
  std::size_t end = 0;
};

// "YYYY-MM-DD", one separator of `separators`, "HH:MM:SS": a valid calendar date and time.
std::optional<Parsed> date_and_time(std::string_view text, std::string_view separators) {
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || pos >= text.size() || separators.find(text[pos]) == std::string_view::npos) return std::nullopt;
  ++pos;
  auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // The calendar check refuses days such as 2023-02-29. A seconds field of 60 is refused too, so a
  // leap second does not parse.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return Parsed{sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s), pos};
}

std::optional<sys_seconds> rfc3339(std::string_view text) {
  auto parsed = date_and_time(text, "Tt ");
  if (!parsed) return std::nullopt;
  std::size_t pos = parsed->end;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A dot needs at least one digit after it. The fraction is then dropped, not rounded:
    // 10:00:00.987Z reads as 10:00:00.
    if (pos == first) return std::nullopt;
  }
  // The zone is required here; a text without one is accepted only in the plain form that
  // parse_store_time tries first.
  if (pos >= text.size()) return std::nullopt;
  const char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
    if (pos != text.size()) return std::nullopt;
    return parsed->local;
  }
  if (zone != '+' && zone != '-') return std::nullopt;
  auto oh = digits(text, pos, 2);
  if (!oh || !expect(text, pos, ':')) return std::nullopt;
  auto om = digits(text, pos, 2);
  if (!om || pos != text.size() || *oh > 23 || *om > 59) return std::nullopt;
  const minutes offset = hours(*oh) + minutes(*om);
  // An offset says how far local time is ahead of UTC, so plus is subtracted:
  // 2024-03-01T01:30:00+02:00 becomes 2024-02-29 23:30:00.
  return zone == '+' ? parsed->local - offset : parsed->local + offset;
}

}  // namespace

// The match is exact and case-sensitive, so "Decision" has no window; callers take an empty result
// to mean the type never goes stale.
std::optional<int> review_window_months(std::string_view type) {
  for (const ReviewWindow& w : REVIEW_WINDOWS) {
    if (w.type == type) return w.months;
  }
  return std::nullopt;
}

std::string store_time_text(sys_seconds at) { return util::date_time_text(at, ' '); }

std::string store_time_now() { return store_time_text(floor<seconds>(system_clock::now())); }

std::optional<sys_seconds> parse_store_time(std::string_view text) {
  // The plain form must use up the whole text. With a zone after it, as in "2024-01-01 10:00:00Z",
  // the text goes on to rfc3339, which also takes a space as separator.
  if (auto plain = date_and_time(text, " "); plain && plain->end == text.size()) return plain->local;
  return rfc3339(text);
}

std::optional<std::string> review_after(sys_seconds start, std::string_view type) {
  const std::optional<int> window = review_window_months(type);
  if (!window) return std::nullopt;
  // The day is split off because month arithmetic works on calendar dates; the time of day is
  // added back at the end.
  const sys_days start_day = floor<days>(start);
  const year_month_day date{start_day};
  year_month_day moved = date + months(*window);
  // Adding months keeps the day number, which the new month may lack: a decision of 2024-08-31
  // moves to 2025-02-31, which is not valid, and becomes 2025-02-28.
  if (!moved.ok()) moved = year_month_day{year_month_day_last(moved.year(), month_day_last(moved.month()))};
  // Past the last year the start itself is returned, not an empty result, so a type with a window
  // still gets a date.
  if (static_cast<int>(moved.year()) > kLastSupportedYear) return store_time_text(start);
  return store_time_text(sys_days(moved) + (start - start_day));
}

std::expected<void, StoreError> reschedule_review(store::Db& db, std::int64_t id, std::string_view new_type,
                                                  std::optional<std::string_view> previous_type) {
  // A type without a window needs no clock, so any date left from an earlier type is cleared
  // without reading the row.
  if (!review_window_months(new_type)) return store::execute(db, kClearReviewSql, {id});

  struct Clock {
    std::optional<std::string> review_after;
    std::optional<std::string> created_at;
  };
  auto clock = store::query_row(db, kReadClockSql, {id}, [](const Row& r) -> std::expected<Clock, StoreError> {
    auto due = r.lenient_text(0);
    if (!due) return std::unexpected(std::move(due.error()));
    auto created = r.lenient_text(1);
    if (!created) return std::unexpected(std::move(created.error()));
    return Clock{std::move(*due), std::move(*created)};
  });
  if (!clock) return std::unexpected(std::move(clock.error()));
  // No row has this id: nothing to schedule, and not an error.
  if (!*clock) return {};
  // A revision that keeps the type keeps its date, so editing does not postpone the review. A
  // changed type, no previous type or a missing date goes on to a fresh computation.
  if (previous_type && *previous_type == new_type && (*clock)->review_after) return {};

  const std::optional<std::string>& created = (*clock)->created_at;
  // Counted from creation, not from the edit, so an old memory given a new type may get a date
  // already past.
  const std::optional<std::string> due =
      review_date_from(created ? std::optional<std::string_view>(*created) : std::nullopt, new_type);
  return store::execute(db, kSetReviewSql, {detail::nullable(due), id});
}

std::optional<std::string> review_date_from(std::optional<std::string_view> created_at, std::string_view type) {
  std::optional<sys_seconds> start;
  if (created_at) start = parse_store_time(util::trim(*created_at));
  // A missing or unreadable creation time falls back to now, so bad text never leaves a type with
  // a window undated.
  if (!start) start = floor<seconds>(system_clock::now());
  return review_after(*start, type);
}

std::optional<std::string> review_date_for(std::string_view type, std::optional<std::string_view> created_at,
                                           std::optional<std::string_view> previous_type,
                                           std::optional<std::string_view> previous_date) {
  if (!review_window_months(type)) return std::nullopt;
  // The earlier date is handed back as it stands, without being parsed.
  if (previous_type && *previous_type == type && previous_date) return std::string(*previous_date);
  return review_date_from(created_at, type);
}

std::expected<void, StoreError> set_review_dates(
    store::Db& db, std::span<const std::pair<std::int64_t, std::optional<std::string>>> dates) {
  if (dates.empty()) return {};
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Each pair becomes a two-element array, since its first element is a number and not a key. A
  // missing date becomes JSON null, which json_extract turns into SQL NULL, and that clears the
  // column.
  for (const auto& [id, due] : dates)
    rows.push_back({id, due ? nlohmann::ordered_json(util::json_string_value(*due)) : nlohmann::ordered_json()});
  // All the pairs travel as one bound text. An id should occur once: given two entries for a row,
  // SQLite applies just one, and which one is not defined.
  return store::execute(db, kSetReviewDatesSql, {util::json_text(rows)});
}

}  // namespace velto::memory

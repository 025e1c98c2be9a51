#pragma once
// Small pieces the memory-record writers share; included only by their .cpp files.

#include <optional>
#include <string>
#include <string_view>

#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

// The condition that a prompt's creation time (the column `col`) read by datetime() is no earlier
// than datetime('now', `since`), read through the index on created_at rather than by a scan of
// the prompts: a text datetime() reads as a date and a time from two days before on (a time zone
// moves it at most 14 hours, "24:00" one more day) sorts after that day's date; the other texts
// it reads as a time of these days are the word now, which sorts there too, and Julian day
// numbers of some 2.46 million, which do too unless written with a blank, a sign, a point or a
// leading zero in front, or as "2." and more, whose few ranges are read as well. Every row found
// is then compared exactly.
#define VELTO_RECENT_PROMPT_SQL(col, since)                                                                         \
  "(" col " >= date('now', " since ", '-2 days') OR (" col " >= char(9) AND " col " < char(14)) OR (" col           \
  " >= ' ' AND " col " < '!') OR (" col " >= '+' AND " col " < ',') OR (" col " >= '.' AND " col " < '/') OR (" col \
  " >= '0' AND " col " < '1') OR (" col " >= '2.' AND " col " < '2/')) AND datetime(" col                           \
  ") >= datetime('now', " since ")"

namespace velto::memory::detail {

// An optional text as a bound value: NULL when absent.
inline store::SqlValue nullable(const std::optional<std::string>& text) { return store::optional_text(text); }
inline store::SqlValue nullable(std::optional<std::string_view> text) { return store::optional_text(text); }

inline std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace velto::memory::detail

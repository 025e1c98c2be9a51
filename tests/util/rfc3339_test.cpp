/*
 * Pins the exact text of two time formatters. One takes a clock time and is compared with fixed
 * strings; the other takes separate fields and is also compared with fmt's padding over random
 * values. Neither is expected to reject fields outside the calendar.
 */
#include "util/rfc3339.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace velto::util {
namespace rfc3339_test {

TEST(Rfc3339, FractionHasTheFewestExactDigits) {
  using namespace std::chrono;
  const sys_time<seconds> base{seconds(1767323045)};  // 2026-01-02T03:04:05Z
  // Fractions come in groups of three digits, and a zero fraction has no point at all: 100 ms
  // stays .100, and 123456700 ns needs all nine digits.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(0), "2026-01-02T03:04:05+00:00"},
      {milliseconds(123), "2026-01-02T03:04:05.123+00:00"},
      {milliseconds(100), "2026-01-02T03:04:05.100+00:00"},
      {microseconds(123456), "2026-01-02T03:04:05.123456+00:00"},
      {nanoseconds(123456700), "2026-01-02T03:04:05.123456700+00:00"},
      {nanoseconds(1), "2026-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& [fraction, text] : cases) {
    EXPECT_EQ(format_rfc3339_utc(time_point_cast<system_clock::duration>(base + fraction)), text);
  }
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

// The fields padded as "{:04}" and "{:02}" pad them, signs and overlong values included.
TEST(DateTimeText, PadsEachFieldAsZeroPaddedFormattingDoes) {
  EXPECT_EQ(date_time_text(2026, 1, 2, 3, 4, 5, ' '), "2026-01-02 03:04:05");
  EXPECT_EQ(date_time_text(0, 12, 31, 23, 59, 59, 'T'), "0000-12-31T23:59:59");
  // The sign takes one of the four places, so -5 becomes -005.
  EXPECT_EQ(date_time_text(-5, 1, 1, 0, 0, 0, ' '), "-005-01-01 00:00:00");
  EXPECT_EQ(date_time_text(12345, 1, 1, 0, 0, 0, ' '), "12345-01-01 00:00:00");
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The fixed seed repeats the same cases on each run. Years span -20000 to 19999 and hours -100
    // to 199, so signs and overlong fields both occur.
    const int year = static_cast<int>(rng() % 40000) - 20000;
    const unsigned month = static_cast<unsigned>(rng() % 120), day = static_cast<unsigned>(rng() % 320);
    const std::int64_t h = static_cast<std::int64_t>(rng() % 300) - 100, m = static_cast<std::int64_t>(rng() % 100),
                       sec = static_cast<std::int64_t>(rng() % 61);
    EXPECT_EQ(date_time_text(year, month, day, h, m, sec, ' '),
              fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, h, m, sec));
  }
}

}  // namespace rfc3339_test
}  // namespace velto::util

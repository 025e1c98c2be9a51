#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

namespace velto::util {
namespace {

TEST(Rfc3339, FractionHasTheFewestExactDigits) {
  using namespace std::chrono;
  const sys_time<seconds> base{seconds(1767323045)};  // 2026-01-02T03:04:05Z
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

}  // namespace
}  // namespace velto::util

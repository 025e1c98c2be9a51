#include "util/rfc3339.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace velto::util {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(at);
  const auto day = date::floor<date::days>(ns);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<nanoseconds> tod{ns - day};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto frac = tod.subseconds().count();
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace velto::util

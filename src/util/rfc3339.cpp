/*
 * Writes an instant as text in UTC. `format_rfc3339_utc` cuts the time into whole seconds and a
 * fraction, hands the seconds to `date_time_text`, which splits them into calendar and clock
 * fields, then adds the fraction and a fixed offset. The numbers all go through `append_padded`,
 * which appends to the string being built.
 */
#include "util/rfc3339.hpp"

#include <date/date.h>

namespace velto::util {
namespace {

// As "{:0<width>}" formats an integer: zeros after the sign up to `width` characters in all.
void append_padded(std::string& out, std::int64_t value, int width) {
  char digits[24];
  // Negated as unsigned, because the smallest 64-bit value has no positive counterpart in the
  // signed type.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  int n = 0;
  do {
    // Digits come out lowest first, so the last loop reads them backwards.
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    out += '-';
    --width;
  }
  for (int pad = width - n; pad > 0; --pad) out += '0';
  while (n > 0) out += digits[--n];
}

}  // namespace

std::string date_time_text(int year, unsigned month, unsigned day, std::int64_t hours, std::int64_t minutes,
                           std::int64_t seconds, char separator) {
  std::string out;
  out.reserve(19);
  append_padded(out, year, 4);
  out += '-';
  append_padded(out, month, 2);
  out += '-';
  append_padded(out, day, 2);
  out += separator;
  append_padded(out, hours, 2);
  out += ':';
  append_padded(out, minutes, 2);
  out += ':';
  append_padded(out, seconds, 2);
  return out;
}

std::string date_time_text(std::chrono::sys_seconds at, char separator) {
  const auto day = date::floor<date::days>(at);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{at - day};
  return date_time_text(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                        tod.seconds().count(), separator);
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(at);
  // Floored, not truncated, so the fraction stays non-negative before 1970: -0.25 s gives the
  // second -1 and 750,000,000 ns, written as .750.
  const auto whole = date::floor<seconds>(ns);
  std::string out = date_time_text(whole, 'T');
  const auto frac = (ns - whole).count();
  if (frac != 0) {
    out += '.';
    if (frac % 1'000'000 == 0) {
      append_padded(out, frac / 1'000'000, 3);
    } else if (frac % 1'000 == 0) {
      append_padded(out, frac / 1'000, 6);
    } else {
      append_padded(out, frac, 9);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace velto::util

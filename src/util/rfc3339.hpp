#pragma once
// RFC 3339 timestamps in UTC, the form the spool, the sync state and the worker status share.

#include <chrono>
#include <cstdint>
#include <string>

namespace velto::util {

// "2026-01-02T03:04:05.123456700+00:00": the fraction has 0, 3, 6 or 9 digits, the fewest
// that hold the value exactly, and none when it is zero.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point at);

// "YYYY-MM-DD" `separator` "HH:MM:SS", each field zero-padded to its width ("-005" for the year
// -5). Written without a formatting library, as the hooks write times on every prompt.
std::string date_time_text(int year, unsigned month, unsigned day, std::int64_t hours, std::int64_t minutes,
                           std::int64_t seconds, char separator);
// The same for a time in UTC.
std::string date_time_text(std::chrono::sys_seconds at, char separator);

}  // namespace velto::util

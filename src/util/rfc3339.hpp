#pragma once
// RFC 3339 timestamps in UTC, the form the spool, the sync state and the worker status share.

#include <chrono>
#include <string>

namespace velto::util {

// "2026-01-02T03:04:05.123456700+00:00": the fraction has 0, 3, 6 or 9 digits, the fewest
// that hold the value exactly, and none when it is zero.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point at);

}  // namespace velto::util

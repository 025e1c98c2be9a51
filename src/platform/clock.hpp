#pragma once
// The wall clock, read in one place so every file name and timestamp agrees on it.

#include <chrono>
#include <cstdint>

namespace velto::platform {

// The current wall-clock time.
std::chrono::system_clock::time_point wall_clock_now();

// Milliseconds since the Unix epoch; 0 when the clock is set before the epoch.
std::int64_t unix_millis_now();

}  // namespace velto::platform

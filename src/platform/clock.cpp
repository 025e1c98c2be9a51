/*
 * Reads the system clock as a time point or as whole milliseconds, with a negative count raised to
 * 0.
 */
#include "platform/clock.hpp"

namespace velto::platform {

std::chrono::system_clock::time_point wall_clock_now() { return std::chrono::system_clock::now(); }

std::int64_t unix_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_clock_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace velto::platform

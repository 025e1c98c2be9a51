#pragma once
// A wall clock of the test's own for a child process: libfaketime (Debian's `faketime`) preloaded
// with the clock stopped at one second, so every time a run stamps follows from the test and never
// from how fast the machine ran it. The monotonic clock stays real, so the child's waits, timeouts
// and sleeps still pass as they would. The library is preloaded directly rather than through the
// `faketime` program, whose semaphore named after its process id fails runs on a loaded machine.

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::testing {

inline const std::filesystem::path kFakeClockLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Why no child can be given a clock here, or nothing when one can.
inline std::optional<std::string> fake_clock_missing() {
  std::error_code ec;
  if (std::filesystem::exists(kFakeClockLibrary, ec)) return std::nullopt;
  return kFakeClockLibrary.string() + " is missing; scripts/setup --tests installs it (Debian's faketime)";
}

// Seconds since the epoch as "%Y-%m-%d %H:%M:%S" in UTC, the form the store writes.
inline std::string utc_text(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// What a child's environment needs for its wall clock to stand still at `seconds` (UTC). The
// sanitizers' runtime wants to come first among the loaded libraries and refuses to start behind
// a preloaded one unless told not to check; that is added to whatever ASAN_OPTIONS already holds.
inline std::vector<std::pair<std::string, std::optional<std::string>>> fake_clock_env(std::int64_t seconds) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan && *asan ? std::string(asan) + ":" : std::string();
  asan_options += "verify_asan_link_order=0";
  const char* preload = std::getenv("LD_PRELOAD");
  std::string preloaded = kFakeClockLibrary.string();
  if (preload && *preload) preloaded += std::string(":") + preload;
  return {{"LD_PRELOAD", preloaded},
          {"FAKETIME", utc_text(seconds)},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"TZ", "UTC"},
          {"ASAN_OPTIONS", asan_options}};
}

}  // namespace velto::testing

#pragma once
// What a test may say about time, so that its verdict is the same on a machine of any speed under
// any load (the rule is in docs/contributing.md, "Time in tests"). A wait for something the code
// does on its own is bounded only by a hang guard; a bound on how long a call took only tells the
// wait it must make from the much longer one a fault would make in its place.

#include <chrono>
#include <functional>
#include <thread>

namespace velto::testing {

using SteadyClock = std::chrono::steady_clock;

// Far above what anything a test waits for needs on the slowest, busiest machine CI may give: it
// only turns a hang into a failure that says what never happened.
inline constexpr std::chrono::milliseconds kHangGuard{120000};

// Polls until `holds()` is true (true), or the guard has passed (false).
inline bool eventually(const std::function<bool()>& holds, SteadyClock::duration guard = kHangGuard,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = SteadyClock::now() + guard;
  while (!holds()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// How long `f()` took.
template <class F>
SteadyClock::duration time_of(F&& f) {
  const auto started = SteadyClock::now();
  std::forward<F>(f)();
  return SteadyClock::now() - started;
}

// The bound that tells a call that waited `right` from one that waited `wrong` (longer) in its
// place: halfway between them, on top of `work`, what the same call takes when it waits for
// nothing, measured just before under the same load (zero where that is a few steps in this
// process). Pick the test's waits so that the halfway point leaves seconds on either side.
constexpr SteadyClock::duration halfway(SteadyClock::duration work, SteadyClock::duration right,
                                        SteadyClock::duration wrong) {
  return work + (right + wrong) / 2;
}

}  // namespace velto::testing

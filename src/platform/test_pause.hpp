#pragma once
// A named point where a test may hold velto still, so a race against another process (a file
// swapped between a check and the use of what was checked) is played out step by step rather
// than by timing.
//
// Only a build with the tests (VELTO_TESTS) has the points: there, with VELTO_TEST_PAUSE set to
// "<point>=<directory>", reaching <point> creates <directory>/<point>.reached and waits until
// <directory>/<point>.go exists (at most two minutes), then goes on; unset, or naming another
// point, it costs one environment read. In every other build reaching a point does nothing and the
// variable is never read, so no environment can make a shipped velto wait.

#include <string_view>

namespace velto::platform {

void test_pause(std::string_view point);

}  // namespace velto::platform

#pragma once
// The side of each speed switch this build has (VELTO_TEMP_IN_MEMORY and the others declared with
// velto_speed_switch in CMakeLists.txt). A test of a mechanism itself says what it expects on each
// side; `scripts/test --switches-off` runs the suite with them all off.
#include <string_view>

namespace velto::testing {
// On or off in this build; a name no switch has fails the test.
bool switch_on(std::string_view name);
// Whether every switch is on, as a default build has them.
bool all_switches_on();
}  // namespace velto::testing

#pragma once
// Reads of the process environment.

#include <optional>
#include <string>

namespace velto::platform {

// The variable's value when it is set (possibly empty), else nothing.
std::optional<std::string> env_var(const char* name);

}  // namespace velto::platform

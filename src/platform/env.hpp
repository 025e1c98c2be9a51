#pragma once
// Reads of the process environment.

#include <optional>
#include <string>

namespace velto::platform {

// The variable's value when it is set (possibly empty), else nothing.
std::optional<std::string> env_var(const char* name);

// The variable's value when it is set and not empty: empty values count as unset.
std::optional<std::string> non_empty_env(const char* name);

}  // namespace velto::platform

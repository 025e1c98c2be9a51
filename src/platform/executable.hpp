#pragma once
// Where the running program's file is, so that files shipped beside it can be found.

#include <filesystem>
#include <optional>

namespace velto::platform {

// The path of the running executable; none when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace velto::platform

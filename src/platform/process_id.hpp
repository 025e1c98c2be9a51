#pragma once
// The running process's own id.

#include <cstdint>

namespace velto::platform {

std::uint32_t current_process_id();

}  // namespace velto::platform

/*
 * Returns getpid's result as unsigned; that call cannot fail.
 */
#include "platform/process_id.hpp"

#include <unistd.h>

namespace velto::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velto::platform

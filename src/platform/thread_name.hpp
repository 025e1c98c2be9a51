#pragma once
// Names the calling thread for debuggers and process listings.

#include <string_view>

namespace velto::platform {

// At most 15 bytes are kept; failures are ignored.
void set_thread_name(std::string_view name);

}  // namespace velto::platform

#pragma once
// The memory server behind the HTTP API: tool calls go through the same routes, parameter
// readers and handlers as over stdio.

#include <memory>

#include "http/routes.hpp"

namespace velto::mcp {
class MemoryServer;
}

namespace velto::http {

std::shared_ptr<ToolHost> memory_server_host(mcp::MemoryServer server);

}  // namespace velto::http

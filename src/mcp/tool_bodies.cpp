#include "mcp/server.hpp"

namespace velto::mcp {

// Each handler registers here as {"mem_…", body}. A tool missing from the table still reads its
// arguments and then answers tool_unavailable.
const ToolBodies& registered_tool_bodies() {
  static const ToolBodies bodies = {};
  return bodies;
}

}  // namespace velto::mcp

#include "mcp/handlers/handlers_admin.hpp"
#include "mcp/server.hpp"

namespace velto::mcp {

// Each handler registers here as {"mem_…", body}. A tool missing from the table still reads its
// arguments and then answers tool_unavailable.
const ToolBodies& registered_tool_bodies() {
  static const ToolBodies bodies = {
      {"mem_capture_passive", handlers::mem_capture_passive_body},
      {"mem_current_project", handlers::mem_current_project_body},
      {"mem_delete", handlers::mem_delete_body},
      {"mem_doctor", handlers::mem_doctor_body},
      {"mem_merge_projects", handlers::mem_merge_projects_body},
      {"mem_pin", handlers::mem_pin_body},
      {"mem_save_prompt", handlers::mem_save_prompt_body},
      {"mem_stats", handlers::mem_stats_body},
      {"mem_unpin", handlers::mem_unpin_body},
  };
  return bodies;
}

}  // namespace velto::mcp

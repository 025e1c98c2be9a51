#include <nlohmann/json.hpp>

#include "mcp/handlers/handlers_admin.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/delete.hpp"

namespace velto::mcp::handlers {

ToolResult handle_mem_delete(MemoryServer& server, const params::DeleteParams& params) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::move(lock.error());
  if (auto deleted = memory::delete_observation(lock->store(), params.id, params.expected_project, params.hard_delete);
      !deleted)
    return store_error_result(deleted.error());
  return tool_success(output::write_output(
      output::DeleteOutput{params.id, params.hard_delete, params.hard_delete ? "deleted" : "soft_deleted"}));
}

ToolOutcome mem_delete_body(MemoryServer& server, const nlohmann::ordered_json& arguments) {
  auto params = params::read_params<params::DeleteParams>(arguments);
  if (!params) return InvalidArguments{std::move(params.error())};
  return handle_mem_delete(server, *params);
}

}  // namespace velto::mcp::handlers

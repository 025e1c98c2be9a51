#include <nlohmann/json.hpp>

#include "mcp/handlers/handlers_admin.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/pins.hpp"
#include "store/lookups.hpp"

namespace velto::mcp::handlers {

ToolResult handle_mem_pin_unpin(MemoryServer& server, std::int64_t id, const std::string& expected_project,
                                bool pinned) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::move(lock.error());
  if (auto set = memory::set_pinned(lock->store(), id, expected_project, pinned); !set)
    return store_error_result(set.error());
  auto row = store::load_observation(lock->store(), id);
  if (!row) return store_error_result(row.error());
  return tool_success(output::write_output(output::PinOutput{row->id, row->sync_id, row->pinned}));
}

namespace {

ToolOutcome pin_body(MemoryServer& server, const nlohmann::ordered_json& arguments, bool pinned) {
  auto params = params::read_params<params::PinParams>(arguments);
  if (!params) return InvalidArguments{std::move(params.error())};
  return handle_mem_pin_unpin(server, params->id, params->expected_project, pinned);
}

}  // namespace

ToolOutcome mem_pin_body(MemoryServer& server, const nlohmann::ordered_json& arguments) {
  return pin_body(server, arguments, true);
}

ToolOutcome mem_unpin_body(MemoryServer& server, const nlohmann::ordered_json& arguments) {
  return pin_body(server, arguments, false);
}

}  // namespace velto::mcp::handlers

#include <nlohmann/json.hpp>

#include "doctor/counts.hpp"
#include "mcp/handlers/handlers_admin.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/projects.hpp"
#include "store/store.hpp"

namespace velto::mcp::handlers {

ToolResult handle_mem_stats(MemoryServer& server) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::move(lock.error());
  auto counts = doctor::store_counts(lock->store());
  if (!counts) return store_error_result(counts.error());
  // The same ceiling every other list of this store is bounded by.
  auto page = memory::project_stats(lock->store(), counts->projects, lock->store().options().max_search_results);
  if (!page) return store_error_result(page.error());
  output::StatsOutput out;
  out.total_sessions = counts->sessions;
  out.total_observations = counts->observations;
  out.total_prompts = counts->prompts;
  for (const store::ProjectEntry& entry : page->projects)
    out.projects.push_back(
        {entry.name, entry.observation_count, entry.session_count, entry.prompt_count, entry.last_activity});
  out.projects_omitted = page->omitted;
  return tool_success(output::write_output(out));
}

ToolOutcome mem_stats_body(MemoryServer& server, const nlohmann::ordered_json& arguments) {
  auto params = params::read_params<params::NoParams>(arguments);
  if (!params) return InvalidArguments{std::move(params.error())};
  return handle_mem_stats(server);
}

}  // namespace velto::mcp::handlers

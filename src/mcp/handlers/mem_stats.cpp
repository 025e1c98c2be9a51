/*
 * Answers with the store's totals and a bounded list of per-project counts. The totals are read
 * first because their project count is an input to the project listing, and one lock covers both
 * reads, so another holder of that lock cannot change the store between them. An error from either
 * read ends the call without a partial reply.
 */
#include <nlohmann/json.hpp>

#include "doctor/counts.hpp"
#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/projects.hpp"
#include "store/store.hpp"

namespace velto::mcp::handlers {

BodyResult<output::StatsOutput> handle_mem_stats(MemoryServer& server, const params::NoParams&) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto counts = doctor::store_counts(lock->store());
  if (!counts) return std::unexpected(store_error_result(counts.error()));
  // The same ceiling every other list of this store is bounded by.
  auto page = memory::project_stats(lock->store(), counts->projects, lock->store().options().max_search_results);
  if (!page) return std::unexpected(store_error_result(page.error()));
  output::StatsOutput out;
  out.total_sessions = counts->sessions;
  out.total_observations = counts->observations;
  out.total_prompts = counts->prompts;
  // Entries keep the order of the page; those beyond the ceiling appear only as the omitted count.
  for (const store::ProjectEntry& entry : page->projects)
    out.projects.push_back(
        {entry.name, entry.observation_count, entry.session_count, entry.prompt_count, entry.last_activity});
  out.projects_omitted = page->omitted;
  return out;
}

}  // namespace velto::mcp::handlers

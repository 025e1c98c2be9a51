/*
 * Reads one memory in full, with its earlier versions when history is asked for, and attaches its
 * caveats. The store is read inside one locked block that fills local variables; the answer is
 * then built from those locals after the lock has gone out of scope.
 */
#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/save.hpp"
#include "store/lookups.hpp"

namespace velto::mcp::handlers {

BodyResult<output::ObservationResultOutput> handle_mem_get_observation(MemoryServer& server,
                                                                       const params::GetObservationParams& params) {
  store::Observation memory;
  std::vector<store::ObservationVersion> versions;
  MemoryCaveats caveats;
  {
    auto lock = lock_store(*server.store);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Whatever its state: a soft-deleted memory is still read whole.
    auto loaded = store::load_observation(lock->store(), params.id);
    if (!loaded) return std::unexpected(store_error_result(loaded.error()));
    memory = std::move(*loaded);
    if (params.include_history) {
      auto found = memory::observation_versions(lock->store(), memory.sync_id);
      // A failed history read fails the whole call, so an empty version list is not mistaken for a
      // memory without history.
      if (!found) return std::unexpected(store_error_result(found.error()));
      versions = std::move(*found);
    }
    caveats = memory_caveats(lock->store(), memory.sync_id);
  }

  output::ObservationResultOutput out;
  // Copied before the next line moves the memory away.
  out.directory = memory.directory;
  out.observation = observation_output(std::move(memory));
  out.observation.caveats = relation_output_name(caveats.caveats);
  out.versions.reserve(versions.size());
  for (auto& v : versions)
    out.versions.push_back({v.revision, std::move(v.title), std::move(v.content), std::move(v.replaced_at)});
  out.hint = std::move(caveats.warning);
  return out;
}

}  // namespace velto::mcp::handlers

/*
 * Deletes one memory by id under the store lock, either for good or as a soft delete, and passes
 * any refusal on as an error result.
 */
#include <nlohmann/json.hpp>

#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/delete.hpp"

namespace velto::mcp::handlers {

BodyResult<output::DeleteOutput> handle_mem_delete(MemoryServer& server, const params::DeleteParams& params) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto deleted = memory::delete_observation(lock->store(), params.id, params.expected_project, params.hard_delete);
      !deleted)
    return std::unexpected(store_error_result(deleted.error()));
  // Built from the arguments, not from a record read back, so it may be returned only after the
  // deletion succeeded.
  return output::DeleteOutput{params.id, params.hard_delete, params.hard_delete ? "deleted" : "soft_deleted"};
}

}  // namespace velto::mcp::handlers

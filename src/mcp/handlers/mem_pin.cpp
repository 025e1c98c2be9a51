/*
 * Pins and unpins a memory through one shared routine that differs only in the flag it is given.
 * The change and the read that follows happen under the same store lock.
 */
#include <nlohmann/json.hpp>

#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/pins.hpp"
#include "store/lookups.hpp"

namespace velto::mcp::handlers {

namespace {

BodyResult<output::PinOutput> set_pin(MemoryServer& server, const params::PinParams& params, bool pinned) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto set = memory::set_pinned(lock->store(), params.id, params.expected_project, pinned); !set)
    return std::unexpected(store_error_result(set.error()));
  // Read back after the write, so the answer carries the pinned state the store now holds rather
  // than the one requested.
  auto row = store::load_observation(lock->store(), params.id);
  if (!row) return std::unexpected(store_error_result(row.error()));
  return output::PinOutput{row->id, row->sync_id, row->pinned};
}

}  // namespace

BodyResult<output::PinOutput> handle_mem_pin(MemoryServer& server, const params::PinParams& params) {
  return set_pin(server, params, true);
}

BodyResult<output::PinOutput> handle_mem_unpin(MemoryServer& server, const params::PinParams& params) {
  return set_pin(server, params, false);
}

}  // namespace velto::mcp::handlers

/*
 * Serves the review queue: one action lists memories that are due, the other marks one as
 * reviewed. The handler picks the action, and each action takes the store lock itself, gathers
 * rows and caveats under it and passes them to a small builder. The hint is added afterwards from
 * the caveat warning.
 */
#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/pins.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

// A memory without an entry in the map simply has no caveats.
std::vector<output::CaveatOutput> caveats_of(const CaveatOutputs& caveats, const std::string& sync_id) {
  const auto entry = caveats.by_sync_id.find(sync_id);
  return entry == caveats.by_sync_id.end() ? std::vector<output::CaveatOutput>{} : entry->second;
}

// The review answers without their hint: a page of due memories with the count beyond it, and
// one memory as it stands after being marked.
output::ReviewOutput review_list_output(std::vector<store::Observation> page, const CaveatOutputs& caveats,
                                        std::int64_t due_count) {
  output::ReviewOutput out;
  out.action = "list";
  out.observations.reserve(page.size());
  for (auto& memory : page) {
    // Looked up before the memory is moved into its preview, since the lookup needs its sync id.
    auto found = caveats_of(caveats, memory.sync_id);
    auto entry = preview_observation_output(observation_output(std::move(memory)));
    entry.caveats = std::move(found);
    out.observations.push_back(std::move(entry));
  }
  out.count = out.observations.size();
  // Negative counts become 0 before the unsigned cast, and the comparison below keeps the
  // subtraction from wrapping. With 12 due and 5 listed, 7 are reported omitted; with a count of 0
  // after a failed query, none are.
  const std::uint64_t due = due_count > 0 ? static_cast<std::uint64_t>(due_count) : 0;
  out.due_omitted = due > out.count ? due - out.count : 0;
  return out;
}

output::ReviewOutput review_mark_output(store::Observation memory, const std::vector<MemoryCaveat>& caveats) {
  output::ReviewOutput out;
  out.action = "mark_reviewed";
  auto marked = preview_observation_output(observation_output(std::move(memory)));
  marked.caveats = relation_output_name(caveats);
  out.observation = std::move(marked);
  return out;
}

BodyResult<output::ReviewOutput> review_list(MemoryServer& server, const params::ReviewParams& params) {
  // A blank project counts as none: the queue is then the resolved project's, else every one's.
  std::optional<rules::ProjectName> filter = requested_project(params.project);
  // The project is resolved before the lock is taken. If none can be resolved, the filter stays
  // empty.
  if (!filter) {
    if (auto resolved = resolve_read_project(server)) filter = std::move(resolved->project);
  }

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  const std::uint64_t page_size = store.options().review_page_size;
  // The requested limit can shrink a page but not grow it: with a page size of 20, a limit of 5
  // gives 5 and a limit of 100 gives 20.
  auto page = memory::review_queue(store, filter, params.limit < page_size ? params.limit : page_size);
  if (!page) return std::unexpected(store_error_result(page.error()));
  std::vector<std::string> sync_ids;
  sync_ids.reserve(page->size());
  // Collected while the page is intact, so that one call can fetch the caveats of the whole page.
  for (const auto& memory : *page) sync_ids.push_back(memory.sync_id);
  const CaveatOutputs caveats = caveat_outputs(store, sync_ids);
  // A failed count only loses the number of further due memories; the page stands.
  const std::int64_t due = memory::count_due_reviews(store, filter).value_or(0);

  output::ReviewOutput out = review_list_output(std::move(*page), caveats, due);
  out.hint = caveats.warning;
  return out;
}

BodyResult<output::ReviewOutput> review_mark(MemoryServer& server, const params::ReviewParams& params) {
  // Either id field is accepted; when both are given, observation_id wins.
  if (!params.observation_id && !params.id)
    return std::unexpected(tool_error("invalid_params", "observation_id is required for mark_reviewed"));
  if (!params.expected_project)
    return std::unexpected(tool_error("invalid_params", "expected_project is required for mark_reviewed"));
  const std::int64_t id = params.observation_id ? *params.observation_id : *params.id;

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  // Marked first and loaded second, so the answer shows the memory after the change. The expected
  // project goes along with the id, and a refusal ends the call before the row is read.
  if (auto marked = memory::mark_reviewed(store, id, *params.expected_project); !marked)
    return std::unexpected(store_error_result(marked.error()));
  auto memory = store::load_observation(store, id);
  if (!memory) return std::unexpected(store_error_result(memory.error()));
  MemoryCaveats caveats = memory_caveats(store, memory->sync_id);

  output::ReviewOutput out = review_mark_output(std::move(*memory), caveats.caveats);
  out.hint = std::move(caveats.warning);
  return out;
}

}  // namespace

BodyResult<output::ReviewOutput> handle_mem_review(MemoryServer& server, const params::ReviewParams& params) {
  // Trimmed, then matched exactly: "List" is not an action.
  const std::string_view action = util::trim(params.action);
  if (action == "list") return review_list(server, params);
  if (action == "mark_reviewed") return review_mark(server, params);
  return std::unexpected(tool_error("invalid_params", "action must be one of: list, mark_reviewed"));
}

}  // namespace velto::mcp::handlers

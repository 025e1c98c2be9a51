/*
 * Merges several projects into one. The comma-separated source names are split and checked before
 * the store lock is taken, then the merge runs under it and its counts are copied into the answer.
 */
#include <nlohmann/json.hpp>

#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/projects.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

// The from text split at commas, each piece trimmed, empty pieces skipped; order, case and
// repeats kept.
std::vector<std::string> merge_source_names(std::string_view from) {
  std::vector<std::string> names;
  // The bound includes from.size(), where substr still gives an empty piece; the next start then
  // lies past the end and stops the loop. For "a, ,b," the pieces are "a", a blank, "b" and an
  // empty tail, giving {"a", "b"}.
  for (std::size_t start = 0; start <= from.size();) {
    std::size_t comma = from.find(',', start);
    if (comma == std::string_view::npos) comma = from.size();
    const std::string_view piece = util::trim(from.substr(start, comma - start));
    if (!piece.empty()) names.emplace_back(piece);
    start = comma + 1;
  }
  return names;
}

}  // namespace

BodyResult<output::MergeProjectsOutput> handle_mem_merge_projects(MemoryServer& server,
                                                                  const params::MergeProjectsParams& params) {
  const std::vector<std::string> sources = merge_source_names(params.from);
  // Input such as " , " holds no name once split, so it is refused like a missing one.
  if (sources.empty() || util::trim(params.to).empty())
    return std::unexpected(tool_error("invalid_params", "both 'from' and 'to' are required"));
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto merged = memory::merge_projects(lock->store(), sources, params.to);
  if (!merged) return std::unexpected(store_error_result(merged.error()));
  output::MergeProjectsOutput out;
  out.canonical = merged->canonical;
  out.sources_merged = merged->sources_merged;
  out.observations_updated = static_cast<std::int64_t>(merged->observations_updated);
  out.sessions_updated = static_cast<std::int64_t>(merged->sessions_updated);
  out.prompts_updated = static_cast<std::int64_t>(merged->prompts_updated);
  out.enrolment_moved = merged->enrolment_moved;
  out.topic_key_collisions = merged->topic_key_collisions;
  out.canonical_created = merged->canonical_created;
  return out;
}

}  // namespace velto::mcp::handlers

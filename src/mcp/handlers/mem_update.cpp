/*
 * Edits fields of a stored observation and returns its new state as a preview. A request naming no
 * field is refused before the lock is taken; a new project is resolved next, so a failure there
 * leaves the observation untouched. The update and the caveat lookup run under the lock, which is
 * released before the reply is put together from the returned data.
 */
#include <fmt/format.h>

#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/projects.hpp"
#include "memory/revise.hpp"
#include "project/detection.hpp"
#include "rules/normalize.hpp"
#include "store/store.hpp"

namespace velto::mcp::handlers {

namespace {

// The project a revision moves the memory into. In a directory without a project of its own,
// a name the store already knows is taken as given: this record has no way to answer the
// ambiguous-project question with a recovery token.
std::expected<rules::ProjectName, ToolResult> update_target_project(MemoryServer& server, store::Store& store,
                                                                    const std::string& given) {
  const project::ProjectDetection detection = project::current_project();
  const auto requested = rules::ProjectName::normalize(given);
  // Both conditions matter: an empty normalized name, or a directory with a detected project, goes
  // straight to the general resolution. A name the store does not know falls through to it as
  // well.
  if (!requested.empty() && detection.project.empty()) {
    auto known = memory::project_is_declared(store, requested);
    if (!known) return std::unexpected(store_error_result(known.error()));
    if (*known) return requested;
  }
  auto resolved = resolve_tool_project(server, store, given, detection, ProjectChoice{});
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->project);
}

}  // namespace

BodyResult<output::ObservationResultOutput> handle_mem_update(MemoryServer& server,
                                                              const params::UpdateParams& params) {
  // replace alone edits nothing, so it does not count.
  if (!params.type && !params.title && !params.content && !params.find && !params.project && !params.scope &&
      !params.topic_key)
    return std::unexpected(tool_error("invalid_params", "provide at least one field to update"));

  auto locked = lock_store(*server.store);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Held in an optional so the lock can be dropped before the function ends; the store reference
  // taken from it is not to be used after the reset.
  std::optional<StoreLock> lock(std::move(*locked));
  store::Store& store = lock->store();

  // The empty slot is the project, filled in below only when the caller gave one and it resolved.
  memory::ObservationEdit edit{params.type,    params.title, params.content, params.find,
                               params.replace, std::nullopt, params.scope,   params.topic_key};
  if (params.project) {
    auto project = update_target_project(server, store, *params.project);
    if (!project) return std::unexpected(std::move(project.error()));
    edit.project = std::move(*project);
  }

  auto updated = memory::update_observation(store, params.id, params.expected_project, edit);
  if (!updated) return std::unexpected(store_error_result(updated.error()));
  // Needs the store, so it has to come before the lock is released.
  MemoryCaveats caveats = memory_caveats(store, updated->observation.sync_id);
  lock.reset();

  output::ObservationResultOutput out;
  // Pairs the length before the cut with the length now stored, which must be read before the
  // observation is moved below.
  if (updated->body_cut_from)
    out.storage_truncation = output::Truncation{*updated->body_cut_from, updated->observation.content.size()};
  // The replaced byte count is reported for any replacement, the hint only for one that shrank:
  // 1000 bytes replaced by 400 counts as under half.
  if (updated->replaced) {
    out.replaced_bytes = updated->replaced->bytes;
    if (updated->replaced->shrunk)
      out.hint = fmt::format(
          "This replaced {} bytes with under half as many. Read the previous version with mem_get_observation "
          "include_history if that was not intended.",
          updated->replaced->bytes);
  }
  // Appended after the replacement hint is assigned, as that assignment would overwrite a warning
  // placed earlier.
  append_hint(out.hint, caveats.warning);
  out.observation = preview_observation_output(observation_output(std::move(updated->observation)));
  // Set after the whole observation is assigned, which would otherwise discard it.
  out.observation.caveats = relation_output_name(caveats.caveats);
  return out;
}

}  // namespace velto::mcp::handlers

/*
 * Merges several memories into one new memory and answers with that memory, the relations recorded
 * for the merge and the source ids. The handler checks the source list, locks the store, settles
 * the target session and project, fills a draft and hands it to the consolidation. Any step that
 * fails ends the call with its own error result. The relations are converted by relation_output,
 * which other handlers can use too.
 */
#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/consolidate.hpp"
#include "store/store.hpp"

namespace velto::mcp::handlers {

output::RelationOutput relation_output(store::Relation relation) {
  output::RelationOutput out;
  out.id = relation.id;
  out.sync_id = std::move(relation.sync_id);
  out.source_id = std::move(relation.source_id);
  out.target_id = std::move(relation.target_id);
  out.relation = std::move(relation.relation);
  // An absent reason stays absent with its truncation flag at the default, so an answer can tell
  // "no reason" from an empty one. Evidence follows the same rule.
  if (relation.reason) {
    auto preview = output::reply_preview(*relation.reason);
    out.reason = std::move(preview.text);
    out.reason_truncated = preview.truncated;
  }
  if (relation.evidence) {
    auto preview = output::reply_preview(*relation.evidence);
    out.evidence = std::move(preview.text);
    out.evidence_truncated = preview.truncated;
  }
  out.confidence = relation.confidence;
  out.judgment_status = std::move(relation.judgment_status);
  out.marked_by_actor = std::move(relation.marked_by_actor);
  out.marked_by_kind = std::move(relation.marked_by_kind);
  out.marked_by_model = std::move(relation.marked_by_model);
  out.session_id = std::move(relation.session_id);
  out.created_at = std::move(relation.created_at);
  out.updated_at = std::move(relation.updated_at);
  return out;
}

BodyResult<output::ConsolidateOutput> handle_mem_consolidate(MemoryServer& server,
                                                             const params::ConsolidateParams& params) {
  // The list checks are pure, so a refused list creates no session either.
  if (auto sources = memory::check_source_ids(params.source_ids); !sources)
    return std::unexpected(store_error_result(sources.error()));

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  // This tool takes no session id, so the session is left to the resolver. The caller's expected
  // project is passed here and again in the draft.
  auto target = resolve_write_session(server, store, std::nullopt, params.expected_project, ProjectChoice{});
  if (!target) return std::unexpected(std::move(target.error()));

  memory::ConsolidationDraft draft;
  draft.session_id = target->session_id;
  draft.title = params.title;
  draft.content = params.content;
  draft.type = params.type;
  draft.scope = params.scope;
  draft.source_ids = params.source_ids;
  draft.project = target->project.str();
  draft.topic_key = params.topic_key;
  draft.expected_project = params.expected_project;
  // A view into target's directory, not a copy: target must stay alive and unchanged until the
  // consolidation returns. Without a directory the argument stays absent.
  std::optional<std::string_view> directory;
  if (target->directory) directory = *target->directory;
  auto merged = memory::consolidate_observations(store, draft, directory);
  if (!merged) return std::unexpected(store_error_result(merged.error()));

  output::ConsolidateOutput out;
  // Only the answer is shortened; the draft above was built from the full content.
  out.observation = preview_observation_output(observation_output(std::move(merged->observation)));
  for (auto& relation : merged->relations) out.relations.push_back(relation_output(std::move(relation)));
  out.source_ids = std::move(merged->sources);
  return out;
}

}  // namespace velto::mcp::handlers

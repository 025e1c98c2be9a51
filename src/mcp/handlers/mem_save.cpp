/*
 * Saves a memory and reports what the save led to. The body is checked first; then, under one
 * store lock, the target session and project are resolved, a prompt is linked if wanted, the
 * memory is written and related memories are sought. The answer gathers the outcome, the
 * candidates awaiting judgment, any truncation and a hint made up of separate notes. After the
 * write, a failed candidate search is logged and does not fail the save.
 */
#include <fmt/format.h>

#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/prompts.hpp"
#include "platform/log.hpp"
#include "rules/normalize.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

// The scope as a quoted string: quotes, backslashes and control characters escaped.
std::string quoted_scope(std::string_view text) {
  // The replace handler swaps invalid UTF-8 for a replacement character; the default one would
  // throw while the hint is being built.
  return nlohmann::ordered_json(std::string(text))
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The prompt remembered by the server is used only if both its project and its session match the
// target, so a prompt saved elsewhere is not attached. Otherwise the store is asked for the latest
// one.
std::optional<std::string> linked_prompt(MemoryServer& server, store::Store& store, const WriteTarget& target) {
  if (auto last = read_last_saved_prompt(server);
      last && last->project == target.project && last->session_id == target.session_id)
    return last->sync_id;
  // A failed lookup only means no prompt is linked.
  return memory::latest_prompt_sync_id(store, target.session_id, target.project, target.session_given);
}

std::vector<relations::RelationCandidate> relation_candidates(store::Store& store, search::PostingCache& postings,
                                                              const store::Observation& saved) {
  relations::RelationCandidateOptions options;
  options.postings = &postings;
  auto found = relations::find_relation_candidates(store, saved, options);
  if (found) return std::move(*found);
  platform::log_event(platform::LogLevel::Warn, "velto::mcp::tools", "post-save conflict detection failed",
                      {{"error", found.error().message()}});
  return {};
}

output::SavedMemory saved_memory_output(store::Observation observation) {
  output::SavedMemory out;
  out.state = observation_state(observation);
  out.id = observation.id;
  out.type = std::move(observation.type);
  out.title = std::move(observation.title);
  out.topic_key = std::move(observation.topic_key);
  return out;
}

}  // namespace

output::ProjectEnvelope write_envelope(const WriteTarget& target) {
  return {target.project.str(), target.project_source, target.project_path};
}

// Takes the outcome and candidates by value because their strings are moved into the answer.
// Judgment is required exactly when there is at least one candidate; the top-level judgment id is
// then the first candidate's, while each candidate also carries its own.
output::SaveOutput save_output(memory::SaveOutcome outcome, std::vector<relations::RelationCandidate> candidates,
                               output::ProjectEnvelope envelope) {
  output::SaveOutput out;
  out.status = std::string(memory::save_kind_word(outcome.kind));
  out.envelope = std::move(envelope);
  out.observation = saved_memory_output(std::move(outcome.observation));
  for (auto& c : candidates)
    out.candidates.push_back(
        {c.id, std::move(c.title), std::move(c.type), std::move(c.topic_key), finite_score(c.score), c.judgment_id});
  out.judgment_required = !out.candidates.empty();
  if (!out.candidates.empty()) {
    out.judgment_status = "pending";
    out.judgment_id = out.candidates.front().judgment_id;
  }
  if (outcome.replaced) out.replaced_bytes = outcome.replaced->bytes;
  return out;
}

BodyResult<output::SaveOutput> handle_mem_save(MemoryServer& server, const params::SaveParams& params) {
  // The observation field counts only when content is absent; a blank content is refused, not
  // replaced by it.
  const std::optional<std::string>& body = params.content ? params.content : params.observation;
  if (!body || util::is_blank(*body))
    return std::unexpected(
        tool_error("invalid_params", "content is required (use content, or observation for compatible clients)"));

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  auto target = resolve_write_session(server, store, params.session_id, params.project,
                                      ProjectChoice{params.project_choice_reason, params.recovery_token});
  if (!target) return std::unexpected(std::move(target.error()));

  std::optional<std::string> prompt_sync_id;
  if (params.capture_prompt) prompt_sync_id = linked_prompt(server, store, *target);

  const std::uint64_t max_bytes = store.options().max_text_bytes;

  // Filled by position, so the order here must follow the fields of the draft.
  memory::ObservationDraft draft{target->session_id, params.type,     params.title,     *body,         params.scope,
                                 params.tool_name,   target->project, params.topic_key, prompt_sync_id};
  auto saved = memory::save_observation(store, draft, target->directory);
  if (!saved) return std::unexpected(store_error_result(saved.error()));

  // Any kind but a fresh insert means the memory was there before this call.
  const bool existed = saved->kind != memory::SaveKind::Inserted;
  std::vector<relations::RelationCandidate> candidates;
  // A deduplicated save skips the search for related memories, leaving the list empty and no
  // judgment required.
  if (saved->kind != memory::SaveKind::Deduplicated)
    candidates = relation_candidates(store, lock->postings(), saved->observation);

  std::optional<output::Truncation> truncation;
  // Compares the redacted length with the limit: 1500 bytes against a limit of 1000 is reported,
  // along with the size actually stored.
  if (saved->redacted_bytes > max_bytes)
    truncation = output::Truncation{saved->redacted_bytes, saved->observation.content.size()};

  std::optional<std::string> hint;
  if (!util::is_blank(params.scope)) {
    // A blank scope draws no note; an unknown one is quoted back trimmed and lowercased.
    if (const rules::ScopeChoice scope = rules::read_scope(params.scope); !scope.known)
      append_hint(hint, fmt::format("Scope {} is not one of {}, so this memory was filed as {}. A read narrowed to "
                                    "the scope you asked for will not return it.",
                                    quoted_scope(util::to_lower_ascii(util::trim(params.scope))),
                                    rules::kMemoryScopesListed, scope.scope));
  }
  if (saved->replaced && saved->replaced->shrunk)
    append_hint(hint, fmt::format("This replaced {} bytes with under half as many. Read the previous version with "
                                  "mem_get_observation include_history if that was not intended.",
                                  saved->replaced->bytes));
  MemoryCaveats caveats;
  // A newly inserted memory skips this lookup and keeps empty caveats.
  if (existed) caveats = memory_caveats(store, saved->observation.sync_id);
  append_hint(hint, caveats.warning);

  // The saved result is moved from here on, so the truncation, hint and caveats above have to be
  // worked out first.
  output::SaveOutput out = save_output(std::move(*saved), std::move(candidates), write_envelope(*target));
  out.caveats = relation_output_name(caveats.caveats);
  // Returned only when the caller named no session, to tell it which one was used.
  if (!target->session_given) out.session_id = target->session_id;
  out.storage_truncation = truncation;
  out.hint = std::move(hint);
  return out;
}

}  // namespace velto::mcp::handlers

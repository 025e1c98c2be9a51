/*
 * Stores a user prompt and remembers it on the server. After the content check, one store lock
 * covers finding the session and project and writing the prompt. The remembered reference holds
 * the prompt's sync id, project and session, which the save handler compares with its own target
 * when it links a memory to a prompt.
 */
#include <nlohmann/json.hpp>

#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/resolve.hpp"
#include "mcp/tool_error.hpp"
#include "memory/prompts.hpp"
#include "rules/normalize.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

// A stored prompt as answered: its content previewed past 400 bytes, an empty project left out.
output::PromptOutput prompt_output(store::Prompt prompt) {
  // The preview is built from the full content first, and its flag tells the reader whether text
  // was left out.
  output::Preview preview = output::reply_preview(prompt.content);
  output::PromptOutput out;
  out.id = prompt.id;
  out.sync_id = std::move(prompt.sync_id);
  out.session_id = std::move(prompt.session_id);
  out.content_truncated = preview.truncated;
  out.content = std::move(preview.text);
  if (!prompt.project.empty()) out.project = std::move(prompt.project);
  out.created_at = std::move(prompt.created_at);
  return out;
}

}  // namespace

BodyResult<output::PromptResultOutput> handle_mem_save_prompt(MemoryServer& server,
                                                              const params::SavePromptParams& params) {
  // Refused before a session is resolved, so a prompt with no words opens no session either.
  if (util::trim(params.content).empty())
    return std::unexpected(tool_error("invalid_params", memory::kEmptyPromptMessage));
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto target = resolve_write_session(server, lock->store(), params.session_id, params.project,
                                      ProjectChoice{params.project_choice_reason, params.recovery_token});
  if (!target) return std::unexpected(std::move(target.error()));
  auto saved = memory::save_prompt_sized(lock->store(), target->session_id, params.content, target->project);
  if (!saved) return std::unexpected(store_error_result(saved.error()));
  store::Prompt& stored = saved->prompt;
  // Done only after a successful save, so a failed call leaves the earlier reference in place. The
  // strings are copied because the stored prompt is still needed for the answer.
  replace_last_saved_prompt(server, SavedPromptRef{stored.sync_id, target->project, target->session_id});

  output::PromptResultOutput out;
  out.envelope = {target->project.str(), target->project_source, target->project_path};
  // Measures what storage cut, which is separate from the preview cut below: a prompt can be
  // stored whole and still be shortened in the reply. The stored size is read before the prompt is
  // moved.
  if (saved->redacted_bytes > lock->store().options().max_text_bytes)
    out.storage_truncation = output::Truncation{saved->redacted_bytes, stored.content.size()};
  out.prompt = prompt_output(std::move(stored));
  return out;
}

}  // namespace velto::mcp::handlers

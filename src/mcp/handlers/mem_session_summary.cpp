/*
 * Saves the summary of a session as a project-scoped observation of type session_summary. Content
 * is checked first, then the store is locked, and the session and project are resolved before a
 * title is chosen, because the fallback title needs the project name. The one lock is held until
 * the handler returns, so resolving, saving and the caveat lookup share a single hold. Each
 * failing step returns its error at once, so nothing after it runs.
 */
#include <fmt/format.h>

#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "rules/learnings.hpp"
#include "rules/normalize.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

constexpr std::size_t kHeadlineChars = 72;
constexpr std::string_view kNoHeadlineHint =
    "This summary was saved without a headline, so it is called after its project and nobody will find it by what "
    "it was about. A summary takes its title from the first line of its body that is not a heading and is not a "
    "date. Call mem_update on it with a title, or save it again opening with a line that says what the session was "
    "for.";

}  // namespace

BodyResult<output::SaveOutput> handle_mem_session_summary(MemoryServer& server,
                                                          const params::SessionSummaryParams& params) {
  // Checked ahead of the lock, so a blank summary is turned down without waiting for the store.
  if (util::is_blank(params.content))
    return std::unexpected(tool_error("invalid_params", "a session summary needs content"));

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  auto target = resolve_write_session(server, store, params.session_id, params.project,
                                      ProjectChoice{params.project_choice_reason, params.recovery_token});
  if (!target) return std::unexpected(std::move(target.error()));

  // The headline is read from the redacted text so a private line never becomes the title.
  const std::optional<std::string> headline = rules::headline(rules::redact_private(params.content), kHeadlineChars);
  const std::uint64_t max_bytes = store.options().max_text_bytes;
  // With no headline in the text, a project named demo gives "Session summary: demo", and the
  // reply then carries the hint as well.
  const std::string title = headline ? *headline : fmt::format("Session summary: {}", target->project.str());

  memory::ObservationDraft draft{target->session_id, "session_summary", title,        params.content, "project",
                                 std::nullopt,       target->project,   std::nullopt, std::nullopt};
  auto saved = memory::save_observation(store, draft, target->directory);
  if (!saved) return std::unexpected(store_error_result(saved.error()));

  MemoryCaveats caveats;
  // A freshly inserted row skips this lookup and keeps the default caveats; the other save kinds
  // ended on an observation whose caveats are read here.
  if (saved->kind != memory::SaveKind::Inserted) caveats = memory_caveats(store, saved->observation.sync_id);
  // Both sizes are read before saved is moved into the reply below.
  const std::uint64_t stored_bytes = saved->observation.content.size();
  const std::uint64_t redacted_bytes = saved->redacted_bytes;

  output::SaveOutput out = save_output(std::move(*saved), {}, write_envelope(*target));
  out.caveats = relation_output_name(caveats.caveats);
  if (!target->session_given) out.session_id = target->session_id;
  // With a limit of 1000, a redacted text of 1200 bytes is reported as 1200 against the stored
  // size; one of exactly 1000 reports nothing.
  if (redacted_bytes > max_bytes) out.storage_truncation = output::Truncation{redacted_bytes, stored_bytes};
  if (!headline) out.hint = std::string(kNoHeadlineHint);
  append_hint(out.hint, caveats.warning);
  return out;
}

}  // namespace velto::mcp::handlers

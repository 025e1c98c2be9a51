/*
 * Takes a block of text, has the learnings in it extracted and stored as memories, and answers
 * with the counts. The handler checks the content, locks the store, looks for a project
 * suggestion, settles the session and project to write to, and then captures. The order matters
 * because the suggestion feeds the resolution, and the resolved target supplies the session,
 * project and directory for the capture. capture_hint turns the counts into advice for the caller.
 */
#include <nlohmann/json.hpp>

#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/resolve.hpp"
#include "mcp/tool_error.hpp"
#include "memory/capture.hpp"
#include "project/detection.hpp"
#include "store/lookups.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

constexpr std::string_view kDefaultSource = "mcp-passive";
constexpr std::string_view kNothingExtractedHint =
    "No learnings were extracted. This reads a markdown heading on a line of its own - `## Key Learnings` or "
    "`## Aprendizajes Clave` - followed by a numbered or bulleted list, and keeps items of at least four words. To "
    "save one fact you already have, call mem_save instead.";

// Gives a hint in two cases: nothing was extracted, or some learnings were dropped. With dropped
// at 1 the sentence is singular, with 3 it reads "3 were not stored"; when learnings were found
// and none dropped there is no hint.
std::optional<std::string> capture_hint(const memory::CaptureOutcome& counted) {
  if (counted.dropped == 0) {
    if (counted.extracted == 0) return std::string(kNothingExtractedHint);
    return std::nullopt;
  }
  const std::string tail = counted.dropped == 1
                               ? std::string("one was not stored. If it matters, save it")
                               : std::to_string(counted.dropped) + " were not stored. If any of them matter, save them";
  return "That text left " + std::to_string(counted.extracted) + " learnings and Velto kept the first " +
         std::to_string(memory::kLearningsPerCapture) + "; " + tail + " with mem_save while you still have it.";
}

// The project the directory's newest session was recorded under, when that differs from what
// the directory now resolves to: the learnings follow the sessions rather than refusing.
std::expected<std::optional<std::string>, ToolResult> project_suggestion(MemoryServer& server, store::Store& store,
                                                                         const std::optional<std::string>& session_id) {
  // The outer expected carries a failed lookup, the inner optional an absent suggestion. An
  // override already fixes the project, so no directory lookup is made.
  if (server.process_override) return std::nullopt;
  // A session the store knows needs no suggestion. A blank id, or one the store does not find,
  // falls through to the directory's sessions. Trimming serves the blank test alone; the lookup
  // uses the id as given.
  if (session_id && !util::trim(*session_id).empty() && store::get_session(store, *session_id)) return std::nullopt;
  auto hint = directory_sessions_hint(store, project::current_project());
  if (!hint) return std::unexpected(std::move(hint.error()));
  if (!*hint || (*hint)->candidates.empty()) return std::nullopt;
  return (*hint)->candidates.front();
}

}  // namespace

BodyResult<output::CapturePassiveOutput> handle_mem_capture_passive(MemoryServer& server,
                                                                    const params::CapturePassiveParams& params) {
  // Checked before the lock, so blank content is refused without touching the store or settling a
  // session.
  if (util::trim(params.content).empty())
    return std::unexpected(tool_error("invalid_params", "content is required for mem_capture_passive"));
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto suggestion = project_suggestion(server, lock->store(), params.session_id);
  if (!suggestion) return std::unexpected(std::move(suggestion.error()));
  // The suggestion goes in where mem_consolidate passes the caller's expected project.
  auto target = resolve_write_session(server, lock->store(), params.session_id, *suggestion, ProjectChoice{});
  if (!target) return std::unexpected(std::move(target.error()));
  // A blank source becomes the default; any other is kept as given, surrounding blanks included.
  const std::string source = util::trim(params.source).empty() ? std::string(kDefaultSource) : params.source;
  auto counted = memory::capture_observation(
      lock->store(), memory::CaptureRequest{target->session_id, params.content, target->project, source},
      target->directory);
  if (!counted) return std::unexpected(store_error_result(counted.error().error));

  output::CapturePassiveOutput out;
  out.envelope = {target->project.str(), target->project_source, target->project_path};
  out.extracted = counted->extracted;
  out.saved = counted->saved;
  out.duplicates = counted->duplicates;
  out.dropped = counted->dropped;
  out.hint = capture_hint(*counted);
  // The session id is returned only when the caller did not name one, since otherwise it already
  // knows it.
  if (!target->session_given) out.session_id = target->session_id;
  return out;
}

}  // namespace velto::mcp::handlers

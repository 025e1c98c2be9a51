/*
 * Starts and ends sessions. Starting returns a session that already exists under the id, or else
 * settles a project and directory and creates one; ending stores the summary and reports any cut.
 * Each call holds the store lock from its first lookup to its answer, so looking for a session and
 * creating it form one step for callers that take the same lock.
 */
#include <filesystem>

#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/sessions.hpp"
#include "project/detection.hpp"
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

BodyResult<output::SessionResultOutput> handle_mem_session_start(MemoryServer& server,
                                                                 const params::SessionStartParams& params) {
  std::optional<std::string> directory = params.directory;
  // A blank directory counts as none, so detection falls back to the current project.
  if (directory && util::is_blank(*directory)) directory.reset();

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  if (auto existing = store::get_session(store, params.id)) {
    // For a known session a given project is declared on it; without one, the session is returned
    // with no detection at all.
    if (params.project) {
      if (auto declared = memory::declare_session(store, params.id, rules::ProjectName::normalize(*params.project));
          !declared)
        return std::unexpected(store_error_result(declared.error()));
    }
    return output::SessionResultOutput{session_output(std::move(*existing)), std::nullopt};
  }

  // Detection runs (git included) while the lock is held, so a concurrent start sees one answer.
  const project::ProjectDetection detection =
      directory ? project::detect_project(std::filesystem::path(*directory)) : project::current_project();

  rules::ProjectName project_name;
  bool declared = false;
  // A project in the call beats the server's override, and either one skips the ambiguity checks
  // below. Only the call's own project counts as declared.
  if (params.project || server.process_override) {
    project_name = params.project ? rules::ProjectName::normalize(*params.project) : *server.process_override;
    declared = params.project.has_value();
    if (project_name.empty()) return std::unexpected(tool_error("invalid_project", kEmptyProjectMessage));
  } else {
    project_name = detection.project;
    if (project_name.empty()) return std::unexpected(ambiguous_project_error(detection));
    // Three outcomes: an error ends the call, a hint means the detected project is ambiguous and
    // is refused, and an empty result lets the session be created.
    auto hint = directory_sessions_hint(store, detection);
    if (!hint) return std::unexpected(std::move(hint.error()));
    if (*hint) return std::unexpected(ambiguous_project_error(**hint));
  }

  const std::string session_directory = directory ? *directory : detection.path;
  auto session = memory::ensure_session(store, params.id, project_name, session_directory, declared);
  if (!session) return std::unexpected(store_error_result(session.error()));
  return output::SessionResultOutput{session_output(std::move(*session)), std::nullopt};
}

BodyResult<output::SessionResultOutput> handle_mem_session_end(MemoryServer& server,
                                                               const params::SessionEndParams& params) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  auto ended = memory::end_session_sized(store, params.id, params.summary);
  if (!ended) return std::unexpected(store_error_result(ended.error()));

  output::SessionResultOutput out;
  const std::optional<std::uint64_t> redacted_bytes = ended->summary_redacted_bytes;
  // A session without a summary counts as 0 bytes. The size is taken before the session is moved
  // into the answer.
  const std::uint64_t stored = ended->session.summary ? ended->session.summary->size() : 0;
  // No measured length means no truncation report. Otherwise 1500 redacted bytes against a limit
  // of 1000 are reported with the stored size.
  if (redacted_bytes && *redacted_bytes > store.options().max_text_bytes)
    out.storage_truncation = output::Truncation{*redacted_bytes, stored};
  out.session = session_output(std::move(ended->session));
  return out;
}

}  // namespace velto::mcp::handlers

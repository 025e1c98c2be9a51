/*
 * Decides which project and session a write belongs to. resolve_write_session gathers the
 * directory's detection and hands over to resolve_write_session_in, where a session named by the
 * caller settles the project; otherwise resolve_tool_project chooses it and the store supplies a
 * session. When the directory leaves the project open, the refusal carries a recovery token, kept
 * in the server's recovery_tokens under their mutex, and check_replay tests it when the caller
 * returns with the user's choice. Refusals travel back as finished ToolResults in the error side
 * of std::expected.
 */
#include "mcp/resolve.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "mcp/tool_error.hpp"
#include "memory/projects.hpp"
#include "memory/sessions.hpp"
#include "platform/fs.hpp"
#include "project/detection.hpp"
#include "rules/normalize.hpp"
#include "rules/project_name.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;
using project::ProjectDetection;

// The reason spelled out here must stay equal to kUserSelectedReason, because
// resolve_with_empty_detection compares with that constant. If they differed, a caller following
// these instructions would be sent a new token on every retry.
constexpr std::string_view kRecoveryInstructions =
    "ask the user which project this belongs to, then retry with project=<choice>, "
    "project_choice_reason=user_selected_after_ambiguous_project, and this recovery_token";

Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& t : texts) list.push_back(t);
  return list;
}

Json available_projects_field(const ProjectDetection& detection) {
  Json fields = Json::object();
  fields["available_projects"] = text_list(detection.candidates);
  return fields;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Under the map's lock: the replay is valid when the token was issued for this very question
// (same path, same candidates) and is bound to no other choice.
bool check_replay(RecoveryTokens& tokens, std::chrono::system_clock::time_point now, std::string_view token,
                  const ProjectDetection& detection, const std::string& chosen) {
  // Pruning first makes an expired token look the same as an unknown one.
  prune_recovery_tokens(tokens, now);
  auto it = tokens.entries.find(std::string(util::trim(token)));
  if (it == tokens.entries.end()) return false;
  ProjectChoiceToken& entry = it->second;
  // Compared as sets, so a detection that lists the same candidates in another order still
  // matches: [a, b] equals [b, a]. A project added or gone since the token was issued makes it
  // invalid.
  const std::set<std::string> issued(entry.candidates.begin(), entry.candidates.end());
  const std::set<std::string> current(detection.candidates.begin(), detection.candidates.end());
  if (issued != current || entry.path != detection.path || issued.count(chosen) == 0) return false;
  // The first valid replay binds the token to its choice, and the entry is not erased. The same
  // choice can therefore be repeated until the token expires, while another candidate is refused.
  if (!entry.chosen) {
    entry.chosen = chosen;
    return true;
  }
  return *entry.chosen == chosen;
}

std::expected<ResolvedProject, ToolResult> resolve_with_empty_detection(MemoryServer& server,
                                                                        const rules::ProjectName& requested,
                                                                        const ProjectDetection& detection,
                                                                        const ProjectChoice& choice) {
  // Without candidates, or without the reason that marks a replay, this is a first question and
  // not an answer, so the caller gets the ambiguity error even if a token was sent along.
  if (detection.candidates.empty() || choice.project_choice_reason != kUserSelectedReason)
    return std::unexpected(issue_project_choice_token(server, detection));
  // Names are compared in normalized form, but match keeps the candidate's own spelling, which
  // check_replay needs to find it among the issued candidates.
  const auto match = std::find_if(detection.candidates.begin(), detection.candidates.end(),
                                  [&](const auto& c) { return rules::normalize_project_name(c) == requested; });
  if (match == detection.candidates.end())
    return std::unexpected(tool_error_with_fields("invalid_project_choice",
                                                  requested.str() + " is not one of the available projects",
                                                  available_projects_field(detection)));
  if (!choice.recovery_token || util::trim(*choice.recovery_token).empty())
    return std::unexpected(tool_error_with_fields_static(
        "recovery_token_required",
        "replaying a user project choice requires the recovery_token from the ambiguous_project error",
        available_projects_field(detection)));
  // Stays false when the lock cannot be taken, so the choice is then refused and not accepted
  // unchecked.
  bool valid = false;
  if (auto guard = server.recovery_tokens->mutex.lock())
    valid = check_replay(*server.recovery_tokens, server.now(), *choice.recovery_token, detection, *match);
  if (!valid)
    return std::unexpected(tool_error_with_fields_static(
        "invalid_recovery_token", "the recovery token is unknown, expired, or issued for another project choice",
        available_projects_field(detection)));
  return ResolvedProject{rules::ProjectName::normalize(*match), std::string(kUserSelectedReason)};
}

}  // namespace

// Takes no lock itself; the caller must hold the tokens' mutex. A token whose expiry equals now is
// already removed.
void prune_recovery_tokens(RecoveryTokens& tokens, std::chrono::system_clock::time_point now) {
  std::erase_if(tokens.entries, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

ToolResult issue_project_choice_token(MemoryServer& server, const ProjectDetection& detection) {
  // With no candidates there is no choice a token could be bound to, so the plain error is
  // returned and nothing is stored.
  if (detection.candidates.empty()) return ambiguous_project_error(detection);
  std::string token;
  if (auto guard = server.recovery_tokens->mutex.lock()) {
    const auto now = server.now();
    prune_recovery_tokens(*server.recovery_tokens, now);
    token = rules::new_random_id("rec");
    // The path and candidates are stored because check_replay compares them with the detection of
    // the retry. The empty optional means that no choice is bound yet.
    server.recovery_tokens->entries.insert_or_assign(
        token, ProjectChoiceToken{detection.path, std::nullopt, detection.candidates, now + kRecoveryTokenLifetime});
  }
  Json fields = Json::object();
  fields["project_path"] = detection.path;
  fields["available_projects"] = text_list(detection.candidates);
  fields["recovery_token"] = token;
  fields["recovery_instructions"] = std::string(kRecoveryInstructions);
  return tool_error_with_fields(
      "ambiguous_project", detection.error_hint.value_or(std::string(kAmbiguousDefaultMessage)), std::move(fields));
}

// An empty optional means there is no conflict and the detected project may be used. A filled one
// is an ambiguous detection ready for issue_project_choice_token. For a directory now resolving to
// b with earlier sessions under a, the candidates are a and b, and the message names a as
// recorded.
std::expected<std::optional<ProjectDetection>, ToolResult> directory_sessions_hint(store::Store& store,
                                                                                   const ProjectDetection& detection) {
  const auto& name = detection.project;
  if (name.empty()) return std::nullopt;
  auto others = memory::recent_projects_in_directory(store, detection.path, name);
  if (!others) return std::unexpected(store_error_result(others.error()));
  if (others->empty()) return std::nullopt;
  std::string listed;
  for (const auto& p : *others) {
    if (!listed.empty()) listed += ", ";
    listed += p;
  }
  ProjectDetection hint;
  hint.source = std::string(project::kSourceAmbiguous);
  hint.path = detection.path;
  // The list is moved only now, after its names have been joined into the message text.
  hint.candidates = std::move(*others);
  hint.candidates.push_back(name.str());
  hint.error_hint = "this directory's sessions were recorded under " + listed + ", but it now resolves to " +
                    name.str() +
                    "; ask the user which project this belongs to. If the two names are one project, `velto "
                    "projects consolidate` folds them together.";
  return hint;
}

// Without a requested project, the process override wins, then the detected project, provided the
// directory's earlier sessions do not contradict it. With one, it must equal the detected project
// or the override, be declared in the store, or have been recorded in this directory. The source
// string returned with the project tells which rule accepted it.
std::expected<ResolvedProject, ToolResult> resolve_tool_project(MemoryServer& server, store::Store& store,
                                                                const std::optional<std::string>& requested_text,
                                                                const ProjectDetection& detection,
                                                                const ProjectChoice& choice) {
  const auto& detected = detection.project;
  if (!requested_text) {
    // Checked before the detection, so a process with an override is never asked to choose,
    // whatever its directory looks like.
    if (server.process_override) return ResolvedProject{*server.process_override, "process_override"};
    if (detected.empty()) return std::unexpected(issue_project_choice_token(server, detection));
    auto hint = directory_sessions_hint(store, detection);
    if (!hint) return std::unexpected(std::move(hint.error()));
    if (*hint) return std::unexpected(issue_project_choice_token(server, **hint));
    return ResolvedProject{detected, detection.source};
  }
  const auto requested = rules::ProjectName::normalize(*requested_text);
  // Text that normalizes to nothing is an error and is not treated as an absent project, so a
  // caller's mistake does not silently fall back to detection.
  if (requested.empty()) return std::unexpected(tool_error("invalid_project", kEmptyProjectMessage));
  const bool names_override = server.process_override && requested == *server.process_override;
  if (detected.empty()) {
    // Naming the process's own trusted project is accepted as the same write without a project is.
    if (names_override) return ResolvedProject{requested, "process_override"};
    return resolve_with_empty_detection(server, requested, detection, choice);
  }
  if (requested == detected) return ResolvedProject{requested, detection.source};
  if (names_override) return ResolvedProject{requested, "process_override"};
  auto declared = memory::project_is_declared(store, requested);
  if (!declared) return std::unexpected(store_error_result(declared.error()));
  if (*declared) return ResolvedProject{requested, "known_project"};
  // This is the same lookup directory_sessions_hint makes, so a user who answers its question with
  // one of the earlier names is accepted here, without the token being consulted.
  auto recorded = memory::recent_projects_in_directory(store, detection.path, detected);
  if (!recorded) return std::unexpected(store_error_result(recorded.error()));
  if (std::find(recorded->begin(), recorded->end(), requested.view()) != recorded->end())
    return ResolvedProject{requested, "known_project"};
  // The known projects only enrich the refusal. If they cannot be read, the caller still gets the
  // unknown-project error, with an empty list.
  auto known = memory::known_projects(store);
  return std::unexpected(
      unknown_project_error(requested, detected, known ? std::move(*known) : std::vector<std::string>{}));
}

std::expected<WriteTarget, ToolResult> resolve_write_session_in(MemoryServer& server, store::Store& store,
                                                                const std::optional<std::string>& session_id,
                                                                const std::optional<std::string>& requested,
                                                                const ProjectChoice& choice,
                                                                const ProjectDetection& detection,
                                                                const std::optional<std::string>& working_directory) {
  // A session id of only spaces counts as absent. For a real one the session decides project and
  // directory, and neither the detection nor the choice is looked at.
  if (session_id && !util::trim(*session_id).empty()) {
    auto session = store::get_session(store, *session_id);
    if (!session) return std::unexpected(store_error_result(session.error()));
    if (session->ended_at)
      return std::unexpected(tool_error_message(
          "session_already_ended", "session " + *session_id + " has ended; omit session_id or start a new session"));
    auto session_project = rules::ProjectName::normalize(session->project);
    if (requested) {
      const auto name = rules::ProjectName::normalize(*requested);
      if (name.empty()) return std::unexpected(tool_error("invalid_project", kEmptyProjectMessage));
      // Both sides are normalized, so another spelling of the session's own project is no
      // mismatch.
      if (name != session_project)
        return std::unexpected(tool_error_message(
            "session_project_mismatch",
            "session " + *session_id + " belongs to project " + session_project.str() + ", not " + name.str()));
    }
    auto directory = non_empty(session->directory);
    return WriteTarget{*session_id, std::move(session_project), "session_project", directory, directory, true};
  }

  auto resolved = resolve_tool_project(server, store, requested, detection, choice);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The detection's path is preferred and the working directory is the fallback. If both are
  // missing, the session lookup gets an empty string, while the WriteTarget gets an empty optional
  // through non_empty.
  std::string directory = detection.path.empty() ? working_directory.value_or("") : detection.path;
  auto session = memory::write_session_for(store, resolved->project, directory);
  if (!session) return std::unexpected(store_error_result(session.error()));
  auto dir = non_empty(std::move(directory));
  // The last value is false here and true for a session the caller named, which lets users of the
  // target tell the two apart.
  return WriteTarget{
      std::move(*session), std::move(resolved->project), std::move(resolved->project_source), dir, dir, false};
}

std::expected<WriteTarget, ToolResult> resolve_write_session(MemoryServer& server, store::Store& store,
                                                             const std::optional<std::string>& session_id,
                                                             const std::optional<std::string>& requested,
                                                             const ProjectChoice& choice) {
  // This must remain the same test as the one in resolve_write_session_in. If detection were
  // skipped for an id that function treats as absent, the project would be resolved from an empty
  // ProjectDetection.
  const bool needs_detection = !session_id || util::trim(*session_id).empty();
  const ProjectDetection detection = needs_detection ? project::current_project() : ProjectDetection{};
  std::optional<std::string> cwd;
  std::error_code ec;
  // The error_code form does not throw when the working directory cannot be determined, for
  // example after it was deleted; cwd then stays empty.
  const std::filesystem::path current = std::filesystem::current_path(ec);
  if (!ec) cwd = platform::path_text(current);
  return resolve_write_session_in(server, store, session_id, requested, choice, detection, cwd);
}

}  // namespace velto::mcp

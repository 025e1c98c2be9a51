#pragma once
// Which project and session one write through the tools goes to: named by the agent and
// checked, or worked out from the process's override and the directory's detection. Ambiguous
// directories are answered with a recovery token so that a replay of the user's choice can be
// checked against the question that was asked.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.hpp"
#include "rules/project_name.hpp"

namespace velto::project {
struct ProjectDetection;
}

namespace velto::mcp {

inline constexpr std::string_view kDefaultScope = "project";
inline constexpr std::string_view kDefaultObservationType = "manual";
inline constexpr std::string_view kUserSelectedReason = "user_selected_after_ambiguous_project";
inline constexpr std::chrono::seconds kRecoveryTokenLifetime{300};

inline std::string_view default_scope() { return kDefaultScope; }
inline std::string_view default_observation_type() { return kDefaultObservationType; }

struct ResolvedProject {
  rules::ProjectName project;
  std::string project_source;

  bool operator==(const ResolvedProject&) const = default;
};

// The optional choice arguments of a replay after ambiguous_project.
struct ProjectChoice {
  std::optional<std::string> project_choice_reason;
  std::optional<std::string> recovery_token;
};

struct WriteTarget {
  std::string session_id;
  rules::ProjectName project;
  std::string project_source;
  std::optional<std::string> project_path;
  std::optional<std::string> directory;
  bool session_given = false;

  bool operator==(const WriteTarget&) const = default;
};

std::expected<ResolvedProject, ToolResult> resolve_tool_project(MemoryServer& server, store::Store& store,
                                                                const std::optional<std::string>& requested,
                                                                const project::ProjectDetection& detection,
                                                                const ProjectChoice& choice);

// With the process's own detection and working directory.
std::expected<WriteTarget, ToolResult> resolve_write_session(MemoryServer& server, store::Store& store,
                                                             const std::optional<std::string>& session_id,
                                                             const std::optional<std::string>& requested,
                                                             const ProjectChoice& choice);

// The same with the detection and the working directory given (tests, and callers that hold them).
std::expected<WriteTarget, ToolResult> resolve_write_session_in(MemoryServer& server, store::Store& store,
                                                                const std::optional<std::string>& session_id,
                                                                const std::optional<std::string>& requested,
                                                                const ProjectChoice& choice,
                                                                const project::ProjectDetection& detection,
                                                                const std::optional<std::string>& working_directory);

// ambiguous_project with a fresh token (or project_detection_failed for a detection without
// candidates).
ToolResult issue_project_choice_token(MemoryServer& server, const project::ProjectDetection& detection);

// Removes the expired entries; the map must be locked.
void prune_recovery_tokens(RecoveryTokens& tokens, std::chrono::system_clock::time_point now);

// Nothing; an ambiguous detection when the directory's sessions were recorded under other
// projects; or the tool error of a store failure.
std::expected<std::optional<project::ProjectDetection>, ToolResult> directory_sessions_hint(
    store::Store& store, const project::ProjectDetection& detection);

}  // namespace velto::mcp

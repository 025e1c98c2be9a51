#pragma once
// What an agent hands a hook run: the lifecycle event it fires and the JSON payload on
// standard input, read so that nothing about it can make the hook fail.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"

namespace velto::hooks {

// In command-line order; the order indexes the deadline table.
enum class HookEvent { SessionStart, PostCompaction, UserPromptSubmit, SubagentStop, SessionStop };

// The name the agent knows the event by: "SessionStart" (also for post-compaction),
// "UserPromptSubmit", "SubagentStop", "SessionEnd".
std::string_view agent_event_name(HookEvent event);

// How long the run may wait for the store in all, fixed once at open: 8.1 s, 8.1 s, 3.6 s,
// 8.1 s, 1.8 s. Under the Pi extension every deadline stays below its own 5 s limit.
std::chrono::nanoseconds hook_store_deadline(HookEvent event, bool pi_client = false);
inline constexpr std::chrono::milliseconds kPiDeadlineCap{3600};

// session-start, subagent-stop and session-stop replay the spool with the time they leave over.
bool drains_spool(HookEvent event);

struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string prompt;
  std::string stdout_text;  // the payload's "stdout"
  std::string last_assistant_message;
  std::optional<std::string> project;
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
  bool without_directive = false;
  bool summary_stored = false;
  bool transient_hints = false;

  // True when no text is set, no optional text is present and no flag is on.
  bool empty() const;
};

// A failure with its causes beneath it, outermost first.
struct HookError {
  std::string message;
  std::vector<std::string> causes;
  // The message, then each cause after ": ".
  std::string chain() const;
};

inline constexpr std::string_view kReadHookInput = "read hook input";
inline constexpr std::string_view kHookInputNotJson = "hook input is not valid JSON";
inline constexpr std::string_view kHookInputCarriedNothing =
    "hook payload parsed but carried nothing Velto reads; check the field names against session_id, cwd, prompt, "
    "last_assistant_message";
inline constexpr std::string_view kPayloadWarningPrefix = "hook payload could not be read: ";
// A payload above this is read away unparsed: a sub-agent's output can be huge.
inline constexpr std::size_t kMaxHookInputBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxHookInputDepth = 128;

// The payload from its text: blank is the empty payload; otherwise one JSON object of the
// declared members (others skipped, a repeated one refused, nesting at most 128 deep).
std::expected<HookInput, HookError> parse_hook_input(std::string_view text);

// Reads standard input to its end (at most kMaxHookInputBytes kept) and parses it. An input
// still open at `deadline` (the end of the event's `budget`, which the error names) is an
// unreadable payload: a hook must never hold up the agent that runs it.
std::expected<HookInput, HookError> read_hook_input(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::nanoseconds budget);

// The payload's cwd exactly as received when it holds a non-blank character, else the
// process's working directory ("." when that cannot be read).
std::filesystem::path hook_directory(std::string_view cwd);

// The payload's session id trimmed; without one "manual-save-{project}", or "manual-save".
std::string hook_session_id(std::string_view session_id, const rules::ProjectName& project);

// The payload warning of a payload that could not be read.
std::string payload_warning(const HookError& error);

// Inside the Pi agent only the hooks its extension runs (VELTO_HOOK_CLIENT "pi") do any work.
bool skip_hook_inside_pi(const std::optional<std::string>& pi_coding_agent,
                         const std::optional<std::string>& hook_client);
// VELTO_HOOK_CLIENT, trimmed, is exactly "pi".
bool is_pi_client(const std::optional<std::string>& hook_client);

}  // namespace velto::hooks

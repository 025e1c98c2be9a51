#pragma once
// The body of one hook run: where the agent works, which project and session the event
// belongs to, and the event's own work, every failure of a step kept as a warning.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hooks/input.hpp"
#include "hooks/outcome.hpp"
#include "rules/project_name.hpp"

namespace velto::store {
class Store;
}

namespace velto::hooks {

// What a run reads from the world besides the store and the payload; tests replace it.
struct HookEnvironment {
  std::function<std::chrono::system_clock::time_point()> now;
  // The system's language, asked only when the settings leave the persona's language open.
  std::function<std::optional<std::string>()> system_language;

  // The wall clock and the process's locale.
  static HookEnvironment process();
};

// The memories a session opens with: the recalled block, or a note on memories elsewhere.
struct MemoryBlock {
  std::string text;
  std::vector<std::int64_t> ids;
  std::vector<std::string> caveat_keys;
};

// Never fails as a whole: each failed step becomes a warning of the outcome.
HookOutcome handle_hook_event(store::Store& store, HookEvent event, const HookInput& input, const HookEnvironment& env);

// The handler, then for session-start, subagent-stop and session-stop the spool replay with
// what is left of the store's deadline. Fails only when the handler throws.
std::expected<HookOutcome, HookError> run_hook_event(store::Store& store, HookEvent event, const HookInput& input,
                                                     const HookEnvironment& env);

// The save reminder's gates: the session at least 300 s old, nothing new in the project for
// at least 900 s since the later of the session start and the newest memory, and the last
// reminder (unreadable counts as none) at least 900 s ago. The idle seconds when a reminder is due.
std::optional<std::int64_t> save_reminder_idle_seconds(std::chrono::sys_seconds now, std::string_view started_at,
                                                       std::optional<std::string_view> newest_memory_at,
                                                       const std::optional<std::string>& last_nudge);

inline constexpr std::int64_t kReminderMinSessionAge = 300;
inline constexpr std::int64_t kReminderMinIdle = 900;
inline constexpr std::int64_t kReminderMinInterval = 900;

}  // namespace velto::hooks

#pragma once
// What one hook run did, and the answer the agent reads back from it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::store {
class StoreError;
}

namespace velto::hooks {

struct HookOutcome {
  std::string event;  // the agent's event name
  std::string project;
  std::string session_id;
  std::optional<std::string> additional_context;
  std::optional<std::string> system_message;
  bool session_created = false;
  bool prompt_saved = false;
  std::uint64_t observations_captured = 0;
  std::optional<std::uint64_t> observations_extracted;
  std::optional<std::uint64_t> observations_duplicate;
  std::optional<std::uint64_t> observations_dropped;
  std::vector<std::string> warnings;
};

// {"hookSpecificOutput": {"hookEventName", "additionalContext"}, "systemMessage"}, each only
// when the outcome has it; {} when it has neither.
nlohmann::ordered_json agent_hook_response(const HookOutcome& outcome);

// The whole outcome, as --verbose prints it.
nlohmann::ordered_json hook_outcome_json(const HookOutcome& outcome);

inline constexpr std::string_view kBusySentence =
    "another process is writing to the store, so this did nothing and nothing was half-written; try again in a "
    "moment";

// What the session-start hook tells the agent and its user when the store's place is refused:
// memory is off, and why, in the words the command line refuses the store with.
std::string memory_off_message(std::string_view refusal);

// "{step}: {message}", the message being the busy sentence when the store was busy.
std::string store_step_warning(std::string_view step, const store::StoreError& error);

// What became of a sub-agent's learnings that met a store error: `stored` of them were saved
// first, and `kept` says whether the rest waits in the spool.
std::string learnings_deferred_message(const store::StoreError& error, std::uint64_t stored, bool kept);

}  // namespace velto::hooks

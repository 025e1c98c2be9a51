/*
 * Turns the result of a hook run into text for its two readers: the short JSON answer an agent
 * acts on, and a fuller JSON record of the same outcome. It also words the messages for a refused
 * or failing store, separating a busy store from other errors because waiting or sending again
 * helps only with some of them. The functions only build values from their arguments and keep no
 * state.
 */
#include "hooks/outcome.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "store/error.hpp"
#include "util/json_reader.hpp"

namespace velto::hooks {

// With neither context nor message the answer is {}. The event name goes in only beside additional
// context, inside hookSpecificOutput.
nlohmann::ordered_json agent_hook_response(const HookOutcome& outcome) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  if (outcome.additional_context) {
    nlohmann::ordered_json specific = nlohmann::ordered_json::object();
    specific["hookEventName"] = outcome.event;
    specific["additionalContext"] = util::json_string_value(*outcome.additional_context);
    answer["hookSpecificOutput"] = std::move(specific);
  }
  if (outcome.system_message) answer["systemMessage"] = util::json_string_value(*outcome.system_message);
  return answer;
}

nlohmann::ordered_json hook_outcome_json(const HookOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event"] = outcome.event;
  out["project"] = util::json_string_value(outcome.project);
  out["session_id"] = util::json_string_value(outcome.session_id);
  if (outcome.additional_context) out["additional_context"] = util::json_string_value(*outcome.additional_context);
  if (outcome.system_message) out["system_message"] = util::json_string_value(*outcome.system_message);
  out["session_created"] = outcome.session_created;
  out["prompt_saved"] = outcome.prompt_saved;
  out["observations_captured"] = outcome.observations_captured;
  // Left out when unset, so a reader can tell a run that did no capture from one that captured and
  // counted 0.
  if (outcome.observations_extracted) out["observations_extracted"] = *outcome.observations_extracted;
  if (outcome.observations_duplicate) out["observations_duplicate"] = *outcome.observations_duplicate;
  if (outcome.observations_dropped) out["observations_dropped"] = *outcome.observations_dropped;
  if (!outcome.warnings.empty()) {
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const auto& w : outcome.warnings) warnings.push_back(util::json_string_value(w));
    out["warnings"] = std::move(warnings);
  }
  return out;
}

std::string memory_off_message(std::string_view refusal) {
  return fmt::format("Velto memory is off for this session: {}", refusal);
}

// A busy store gets one fixed sentence in place of the store's own text: "passive capture: " and
// then kBusySentence.
std::string store_step_warning(std::string_view step, const store::StoreError& error) {
  return fmt::format("{}: {}", step, store::is_store_busy(error) ? std::string(kBusySentence) : error.message());
}

// The tests run from best news to worst: kept for later, disk full, another lasting error, and
// last a busy store whose text was not kept. `kept` must be true only for a busy store, since that
// branch names another writer as the cause.
std::string learnings_deferred_message(const store::StoreError& error, std::uint64_t stored, bool kept) {
  std::string before;
  // With nothing stored, `before` stays empty and the sentences around it still join correctly.
  if (stored == 1) {
    before = "One learning was stored before it stopped. ";
  } else if (stored > 1) {
    before = fmt::format("{} learnings were stored before it stopped. ", stored);
  }
  if (kept) {
    return "Velto could not store this subagent's learnings yet, because another process is writing to the store. " +
           before + (stored == 0 ? "It is kept for later" : "The rest are kept for later") +
           " and stored when the store is free; nothing to do.";
  }
  if (store::is_disk_full(error)) {
    // Sending it again helps once there is room; the doctor has nothing to mend.
    return "Velto could not keep this subagent's learnings: " + error.message() + ". " + before +
           "That text is gone with the subagent unless you send it once there is room \u2014 call "
           "mem_capture_passive with the subagent's final message.";
  }
  // Past this point the store was busy and the spool did not take the text, so sending it again
  // can work and both remaining messages ask for that.
  if (!store::is_store_busy(error)) {
    return "Velto could not keep this subagent's learnings: " + error.message() + ". " + before +
           "That text is gone with the subagent, and sending it again will fail the same way until this is fixed "
           "\u2014 run `velto doctor`.";
  }
  // Part of the text is already in the store, so the message speaks of the rest: with 3 stored it
  // includes "3 learnings were stored before it stopped."
  if (stored > 0) {
    return "Velto could not keep the rest of this subagent's learnings: another process was writing to the store. " +
           before +
           "What is left is gone with the subagent unless you send it \u2014 call mem_capture_passive with the "
           "subagent's final message.";
  }
  return "Velto could not keep this subagent's learnings: another process was writing to the store. That text is "
         "gone with the subagent unless you send it \u2014 call mem_capture_passive with the subagent's final "
         "message.";
}

}  // namespace velto::hooks

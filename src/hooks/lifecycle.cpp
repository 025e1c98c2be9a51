// post-compaction, subagent-stop and session-stop.

#include <fmt/format.h>

#include "hooks/hook_run.hpp"
#include "hooks/spool_replay.hpp"
#include "memory/capture.hpp"
#include "memory/sessions.hpp"
#include "settings/voice.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::hooks::detail {

namespace {

// Chosen by summary_stored, so an agent whose summary is already in the store is not asked to save
// it again.
constexpr std::string_view kCompactedStored =
    "Context was compacted, and its summary is already stored. Continue from the memory below.";
constexpr std::string_view kCompacted =
    "Context was compacted. Persist the compacted summary with mem_session_summary, then continue from the memory "
    "below.";
constexpr std::string_view kNoPreviousMemory = "No previous memory found for this project.";
// {} is the shared session the run fell back to.
constexpr std::string_view kUnnamedSessionStop =
    "the payload named no session, so none was ended: {} is shared by every hook run that names none, and no one of "
    "them ends it";

// Called only when dropped is above zero. One dropped learning gives "one was not stored. If it
// matters, save it"; three give "3 were not stored. If any of them matter, save them".
std::string dropped_message(const memory::CaptureOutcome& captured) {
  const std::string rest = captured.dropped == 1
                               ? std::string("one was not stored. If it matters, save it")
                               : fmt::format("{} were not stored. If any of them matter, save them", captured.dropped);
  return fmt::format(
      "This subagent left {} learnings and Velto kept the first {}; {} with mem_save while you still "
      "have the text.",
      captured.extracted, memory::kLearningsPerCapture, rest);
}

}  // namespace

// Rebuilds the agent's context after a compaction: a lead sentence, the language instruction, then
// the memory block or a note that there is none. The session's hint state is started over to match
// what the agent can now see.
void handle_post_compaction(HookRun& run) {
  run.create_session();
  SessionState state = read_session_state(run.nudge_path());
  // Taken before the lists are cleared, because the decision to write at the end compares the
  // state before with the state after.
  const bool was_empty = state.empty();
  // What earlier runs showed may have gone with the compacted context, so it must count as unseen
  // again. last_nudge stays, as the time of the last reminder is still true.
  state.shown.clear();
  state.caveats.clear();
  state.headed = false;

  std::string text(run.input.summary_stored ? kCompactedStored : kCompacted);
  text += "\n\n" + language_instruction(run.settings) + "\n\n";
  std::size_t restored = 0;
  if (auto block = session_start_memory_context(run)) {
    text += block->text;
    restored = block->ids.size();
    // Transient hints are left out of the record, so a later run is free to show the same memories
    // again.
    if (!run.input.transient_hints) {
      add_shown_ids(state.shown, block->ids);
      add_caveat_keys(state.caveats, block->caveat_keys);
    }
  } else {
    text += kNoPreviousMemory;
  }
  if (run.settings.voice == settings::Voice::All && restored > 0) {
    run.outcome.system_message =
        settings::voice_count_message(run.persona(), settings::VoiceText::ThreadHeldOne, settings::kEmojiThreadHeld,
                                      static_cast<std::int64_t>(restored));
  }
  // The write is skipped only when the state was empty and still is. A state that has just become
  // empty must be written, or the old lists would stay on disk and keep suppressing memories.
  if (!(was_empty && state.empty())) run.write_state(state);
  run.outcome.additional_context = std::move(text);
}

void handle_subagent_stop(HookRun& run) {
  const HookInput& input = run.input;
  // The last message wins; the payload's stdout stands in when that message is blank, and with
  // both blank the run ends before a session is created.
  const std::string& content =
      util::is_blank(input.last_assistant_message) ? input.stdout_text : input.last_assistant_message;
  if (util::is_blank(content)) return;
  run.create_session();
  // Built before the store is tried, so that the capture attempt and a later spool entry carry the
  // same session, content and source.
  const SpoolCapture capture = make_spool_entry(input, run.session_id, run.project.str());
  const std::string directory = run.directory.string();
  // A view into `directory`, which therefore has to outlive the capture call. A path that is not
  // valid UTF-8 leaves it unset.
  std::optional<std::string_view> directory_text;
  if (util::is_valid_utf8(directory)) directory_text = directory;

  auto captured = memory::capture_observation(
      run.store, memory::CaptureRequest{capture.session_id, capture.content, run.project, capture.source},
      directory_text);
  if (captured) {
    run.outcome.observations_extracted = captured->extracted;
    run.outcome.observations_duplicate = captured->duplicates;
    run.outcome.observations_dropped = captured->dropped;
    run.outcome.observations_captured = captured->saved;
    // Lost learnings are reported whatever the voice setting, and they take the place of the
    // friendly count, since there is one system message.
    if (captured->dropped > 0) {
      run.outcome.system_message = dropped_message(*captured);
    } else if (run.settings.voice == settings::Voice::All && captured->saved > 0) {
      run.outcome.system_message =
          settings::voice_count_message(run.persona(), settings::VoiceText::SubagentKeptOne,
                                        settings::kEmojiSubagentKept, static_cast<std::int64_t>(captured->saved));
    }
    return;
  }
  const store::StoreError& error = run.cause_of(captured.error().error);
  bool spooled = false;
  // Only a busy store is worth a replay; for other errors the text is not spooled, and the message
  // tells the agent so.
  if (store::is_store_busy(error)) {
    auto appended = append_to_spool(run.data_dir(), "SubagentStop", capture, run.directory_text);
    spooled = appended.has_value();
    if (!appended) {
      run.outcome.warnings.push_back("keep the learnings in the capture spool: " + appended.error().message());
    }
  }
  // Learnings saved before the failure are counted in: with 2 saved and the rest spooled, the
  // message says "2 learnings were stored before it stopped. The rest are kept for later".
  run.outcome.system_message = learnings_deferred_message(error, captured.error().counted.saved, spooled);
  run.outcome.warnings.push_back(store_step_warning("passive capture", error));
}

void handle_session_stop(HookRun& run) {
  // Ending the fallback session, or dropping its hint state, would end it for every other run
  // filed there.
  if (!run.session_named) {
    run.outcome.warnings.push_back(fmt::format(fmt::runtime(kUnnamedSessionStop), run.session_id));
    return;
  }
  // A payload can also name a shared manual-save session outright; it gets the same protection as
  // the fallback and returns before the state file is touched.
  if (memory::is_manual_save_session(run.session_id)) {
    run.outcome.warnings.push_back(fmt::format("the payload named {0}, so none was ended: {0} {1}", run.session_id,
                                               memory::kSharedSessionStaysOpen));
    return;
  }
  // The store is asked only when the run does not already hold the session. Without one there is
  // nothing to end, but the cleanup below still happens.
  if (run.session || store::get_session(run.store, run.session_id)) {
    if (auto ended = memory::end_session(run.store, run.session_id, std::nullopt); !ended) {
      run.outcome.warnings.push_back(store_step_warning("end session", ended.error()));
      if (store::is_store_busy(ended.error())) {
        run.outcome.warnings.push_back(
            "the end of this session was not recorded and is not kept for later, because the store stayed busy past "
            "the hook's deadline");
      }
    }
  }
  // Runs even when ending the session failed. A removal error is ignored, as a leftover file costs
  // little and falls to the purge of stale nudge files.
  if (const auto path = run.nudge_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

}  // namespace velto::hooks::detail

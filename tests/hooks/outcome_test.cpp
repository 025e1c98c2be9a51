/*
 * Fixes the exact wording and JSON shape of what a hook reports back. Store errors turn into
 * sentences for the user, and a HookOutcome is rendered in two ways: a short answer for the agent
 * and a verbose form with all the counters. Texts are compared verbatim, so a change of wording
 * has to be made here as well.
 */
#include "hooks/outcome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "store/error.hpp"

namespace velto::hooks {
namespace outcome_test {

// The lock error stands for another process writing, the case in which waiting or sending again
// can help.
store::StoreError busy() { return store::StoreError::database(store::SqliteError{SQLITE_BUSY, "database is locked"}); }

// The text depends on the kind of error, the number already stored and whether the rest was kept.
// A count of 0 adds no sentence, 1 is spelled out as "One learning was", and larger counts use
// digits with the plural.
TEST(HookOutcome, LearningsDeferredMessages) {
  const store::StoreError other = store::StoreError::io("disk full");
  // The directory named in the message comes from this path: "/d/velto.db" gives "/d".
  const store::StoreError full =
      store::StoreError::database(store::SqliteError{SQLITE_FULL, "database or disk is full", 0, "/d/velto.db"});
  struct Case {
    store::StoreError error;
    std::uint64_t stored;
    bool kept;
    std::string text;
  };
  // Advice follows from what a retry would do. Busy and full stores can recover, so the user is
  // told how to send the text again; the I/O error would repeat, so that text points to the
  // doctor. When the text is kept, no action is asked for.
  const Case cases[] = {
      {busy(), 0, true,
       "Velto could not store this subagent's learnings yet, because another process is writing to the store. It is "
       "kept for later and stored when the store is free; nothing to do."},
      {busy(), 1, true,
       "Velto could not store this subagent's learnings yet, because another process is writing to the store. One "
       "learning was stored before it stopped. The rest are kept for later and stored when the store is free; "
       "nothing to do."},
      {other, 2, false,
       "Velto could not keep this subagent's learnings: " + other.message() +
           ". 2 learnings were stored before it stopped. That text is gone with the subagent, and sending it again "
           "will fail the same way until this is fixed \u2014 run `velto doctor`."},
      // Nothing for the doctor to mend: the text can be sent again once there is room.
      {full, 1, false,
       "Velto could not keep this subagent's learnings: the disk holding the data directory /d is full; free some "
       "space on it and try again. One learning was stored before it stopped. That text is gone with the subagent "
       "unless you send it once there is room \u2014 call mem_capture_passive with the subagent's final message."},
      {busy(), 3, false,
       "Velto could not keep the rest of this subagent's learnings: another process was writing to the store. 3 "
       "learnings were stored before it stopped. What is left is gone with the subagent unless you send it \u2014 "
       "call mem_capture_passive with the subagent's final message."},
      {busy(), 0, false,
       "Velto could not keep this subagent's learnings: another process was writing to the store. That text is gone "
       "with the subagent unless you send it \u2014 call mem_capture_passive with the subagent's final message."},
  };
  for (const auto& c : cases) EXPECT_EQ(learnings_deferred_message(c.error, c.stored, c.kept), c.text);
  // A busy store is reported with a fixed sentence in place of SQLite's own text; other errors
  // keep their message after the step name.
  EXPECT_EQ(store_step_warning("save prompt", busy()), "save prompt: " + std::string(kBusySentence));
  EXPECT_EQ(store_step_warning("end session", other), "end session: " + other.message());
}

TEST(HookOutcome, AnswerShapeAndVerboseForm) {
  HookOutcome outcome{.event = "SessionStart", .project = "p", .session_id = "s"};
  // Event, project and session id alone do not make an answer: without a message or context the
  // agent gets an empty object.
  EXPECT_EQ(agent_hook_response(outcome).dump(2), "{}");
  outcome.system_message = "hi";
  EXPECT_EQ(agent_hook_response(outcome).dump(), R"({"systemMessage":"hi"})");
  outcome.additional_context = "ctx";
  // Context goes into a nested object together with the event name, while the system message stays
  // at the top level. "hookEventName" precedes "additionalContext", so the keys must keep
  // insertion order; nlohmann's default object type would sort them.
  const std::string both = agent_hook_response(outcome).dump(2);
  EXPECT_EQ(both,
            "{\n  \"hookSpecificOutput\": {\n    \"hookEventName\": \"SessionStart\",\n    \"additionalContext\": "
            "\"ctx\"\n  },\n  \"systemMessage\": \"hi\"\n}");

  outcome.observations_dropped = 5;
  outcome.warnings = {"a", "b"};
  // The verbose form writes false flags and zero counts too, so a reader can tell "nothing
  // happened" from a missing member.
  EXPECT_EQ(hook_outcome_json(outcome).dump(),
            R"({"event":"SessionStart","project":"p","session_id":"s","additional_context":"ctx",)"
            R"("system_message":"hi","session_created":false,"prompt_saved":false,"observations_captured":0,)"
            R"("observations_dropped":5,"warnings":["a","b"]})");
}

}  // namespace outcome_test
}  // namespace velto::hooks

/*
 * Feeds hook events to handle_hook_event and checks the outcome it returns, the rows in the store
 * and the session's state file. The HookHandler fixture provides the store, a ready-made input and
 * a clock that moves only when a test moves it. Successive runs in a test are linked through the
 * database and the state file, which holds the last reminder, the memories and caveats already
 * shown and whether the heading was given, so their order matters. The time limits of the save
 * reminder are tested separately, by calling its function directly.
 */
#include "hooks/handler.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "hooks/nudge.hpp"
#include "hooks/spool.hpp"
#include "memory/review.hpp"
#include "search/store_open.hpp"
#include "store/sqlite.hpp"
#include "support/search_store.hpp"

namespace velto::hooks {
namespace handler_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::testing::SearchMemory;
using velto::testing::SearchStore;

// The parsed value is dereferenced unchecked, so the text must be a time that parses.
std::chrono::sys_seconds at(std::string_view text) { return *memory::parse_store_time(text); }

// The function returns the idle seconds when a reminder is due and nothing when a gate holds it
// back. Idle time runs from the later of the session start and the newest memory: at 10:00:00, a
// start at 09:00:00 and a memory at 09:45:00 give 900, which is just enough, while a memory at
// 09:45:01 gives 899 and no reminder.
TEST(HookReminder, Gates) {
  const auto now = at("2026-03-01 10:00:00");
  struct Case {
    std::string started;
    std::optional<std::string> newest;
    std::optional<std::string> last_nudge;
    std::optional<std::int64_t> idle;
  };
  // The last-reminder rows have an idle time of 3600 s, so only the previous reminder can hold
  // them back. Unreadable times differ by field: a bad session start suppresses the reminder, a
  // bad last reminder does not.
  const Case cases[] = {
      // Session age 299 s / 300 s (no memory: the start is the baseline, so idle is too short anyway).
      {"2026-03-01 09:55:01", std::nullopt, std::nullopt, std::nullopt},
      {"2026-03-01 09:00:00", std::nullopt, std::nullopt, 3600},
      // Idle 899 s / 900 s since the newest memory.
      {"2026-03-01 09:00:00", "2026-03-01 09:45:01", std::nullopt, std::nullopt},
      {"2026-03-01 09:00:00", "2026-03-01 09:45:00", std::nullopt, 900},
      // The session start counts when it is later than the newest memory; RFC 3339 reads too.
      {"2026-03-01T09:45:00+00:00", "2026-02-01 00:00:00", std::nullopt, 900},
      // Last reminder 899 s / 900 s ago; one that does not read lets the reminder fire.
      {"2026-03-01 09:00:00", std::nullopt, "2026-03-01 09:45:01", std::nullopt},
      {"2026-03-01 09:00:00", std::nullopt, "2026-03-01 09:45:00", 3600},
      {"2026-03-01 09:00:00", std::nullopt, "yesterday", 3600},
      {"not a time", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The view made here points into the case's own string, which outlives the call.
    EXPECT_EQ(save_reminder_idle_seconds(
                  now, c.started, c.newest ? std::optional<std::string_view>(*c.newest) : std::nullopt, c.last_nudge),
              c.idle)
        << c.started << " / " << c.newest.value_or("-") << " / " << c.last_nudge.value_or("-");
  }
}

// A store with a project "velto" and a clock the test sets.
class HookHandler : public ::testing::Test {
 protected:
  // The first function reads the member each time it is called, so changing now between two runs
  // moves the handler's clock. It is not called while the fixture is being built, which is why env
  // can be declared before now.
  HookEnvironment env{[this] { return now; }, [] { return std::optional<std::string>("English"); }};
  std::chrono::system_clock::time_point now = at("2026-03-01 10:00:00");
  SearchStore s;

  HookInput input(std::string prompt = "") {
    HookInput in;
    in.session_id = "sess";
    in.cwd = s.dir().string();
    in.project = "velto";
    in.prompt = std::move(prompt);
    return in;
  }
  HookOutcome run(HookEvent event, const HookInput& in) { return handle_hook_event(s.store(), event, in, env); }
  // The file is named after the session id set in input(). Tests that use another session id have
  // to build their own path.
  fs::path nudge() const { return s.dir() / "hooks" / "sess.nudge"; }
  // Read from disk on each call, so the checks see what a later hook process would find, not
  // something kept in memory.
  SessionState state() const { return read_session_state(nudge()); }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next run. It replaces the whole file, and keys set by an earlier call are gone.
  void settings(const std::string& json) { std::ofstream(s.dir() / "settings.json") << json; }
};

TEST_F(HookHandler, PromptIsStoredAndMatchesInjectedOncePerSession) {
  // This memory shares several words with the prompt, while the three notes share only "retries".
  // The exact text expected below lists this one alone, so it also checks that weak matches are
  // left out.
  const auto strong = s.add("flaky integration tests", "integration tests flaky retries");
  for (int i = 0; i < 3; ++i)
    s.add("notes " + std::to_string(i), "one mention of retries among many other words in a long body of text here");
  const auto first =
      run(HookEvent::UserPromptSubmit, input("why are the flaky integration tests failing with retries"));
  EXPECT_TRUE(first.prompt_saved);
  EXPECT_TRUE(first.session_created);
  EXPECT_EQ(s.integer("SELECT count(*) FROM prompts WHERE session_id = 'sess'"), 1);
  ASSERT_TRUE(first.additional_context);
  EXPECT_EQ(*first.additional_context,
            "Velto may have something on this. These are matches on the words of the prompt, so ignore any that do not "
            "fit.\n- #" +
                std::to_string(strong) + " [decision] flaky integration tests\n");
  EXPECT_EQ(state().shown, std::vector<std::int64_t>{strong});
  // Once set, later hints in this session open with the short "more on this" heading instead of
  // the full explanation.
  EXPECT_TRUE(state().headed);

  // Seen already: nothing again, until it gets a caveat the session has not been shown.
  EXPECT_FALSE(
      run(HookEvent::UserPromptSubmit, input("flaky integration tests with retries again")).additional_context);
  // Shares no word with the prompt, so it can only appear through its relation to the memory that
  // matches.
  const auto newer = s.add("serial runs only", "unrelated");
  s.relate(newer, strong, "conflicts_with");
  const auto caveated = run(HookEvent::UserPromptSubmit, input("flaky integration tests with retries again"));
  ASSERT_TRUE(caveated.additional_context);
  EXPECT_EQ(*caveated.additional_context, "Velto, more on this (ignore any that do not fit):\n- #" +
                                              std::to_string(strong) + " [decision] flaky integration tests\n" +
                                              "  (conflicts with #" + std::to_string(newer) + ": serial runs only)\n");
  // A caveat is remembered as the shown memory's id, the other memory's id and the relation's
  // wording, so ids 1 and 5 would give "1>5>conflicts with". The memory was already in the shown
  // list; it came back because this key was not yet recorded.
  EXPECT_EQ(state().caveats,
            std::vector<std::string>{std::to_string(strong) + ">" + std::to_string(newer) + ">conflicts with"});
}

TEST_F(HookHandler, MachineMessagesAndTransientHints) {
  s.add("flaky integration tests", "integration tests flaky retries");
  for (int i = 0; i < 3; ++i)
    s.add("notes " + std::to_string(i), "one mention of retries among many other words in a long body of text here");
  // The text holds the words that match the stored memory, so the missing context is due to the
  // tag and not to an empty search. The leading spaces check that the tag is recognised behind
  // whitespace.
  const auto machine =
      run(HookEvent::UserPromptSubmit, input("  <task-notification>flaky integration tests with retries"));
  EXPECT_FALSE(machine.prompt_saved);
  EXPECT_FALSE(machine.additional_context);
  EXPECT_FALSE(run(HookEvent::UserPromptSubmit, input(" \n")).prompt_saved);

  HookInput transient = input("flaky integration tests with retries");
  // With this flag the matches are injected without being recorded, so the second run gives them
  // again and the state stays at its defaults.
  transient.transient_hints = true;
  EXPECT_TRUE(run(HookEvent::UserPromptSubmit, transient).additional_context);
  EXPECT_TRUE(run(HookEvent::UserPromptSubmit, transient).additional_context);
  EXPECT_EQ(state(), SessionState{});
  // The count also shows that the machine message and the blank prompt left no row.
  EXPECT_EQ(s.integer("SELECT count(*) FROM prompts"), 1);  // the same prompt within two seconds is one
}

TEST_F(HookHandler, RemindersFollowTheClock) {
  // Adding the session beforehand gives it a start one hour back, well past the 300 s a session
  // must have lasted before a reminder.
  s.add_session("sess", "velto", std::nullopt, "2026-03-01 09:00:00");
  SearchMemory old;
  old.title = "old";
  old.created_at = "2026-03-01 09:10:00";
  s.add(old);
  const auto reminded = run(HookEvent::UserPromptSubmit, input("hello"));
  ASSERT_TRUE(reminded.system_message);
  // The memory from 09:10:00 is later than the session start, so it sets the baseline: 10:00:00
  // minus 09:10:00 is 3000 s, or 50 minutes.
  EXPECT_EQ(*reminded.system_message,
            "\u23f0 Zubel has been given nothing to keep for \"velto\" in 50 minutes. If a decision was made, a bug "
            "was fixed, or something non-obvious was learned, call mem_save now.");
  EXPECT_EQ(state().last_nudge, "2026-03-01 10:00:00");

  // At 899 s after the reminder the next one is still held back, and one second later it fires.
  // This works only because a withheld reminder leaves the stored time alone; otherwise the wait
  // would start over.
  now += 899s;
  EXPECT_FALSE(run(HookEvent::UserPromptSubmit, input("hello again")).system_message);
  now += 1s;
  EXPECT_TRUE(run(HookEvent::UserPromptSubmit, input("hello once more")).system_message);

  settings(R"({"voice":"quiet"})");
  // A full hour passes, so the clock no longer stands in the way and only the quiet voice can
  // explain the silence.
  now += 3600s;
  EXPECT_FALSE(run(HookEvent::UserPromptSubmit, input("quiet now")).system_message);
}

TEST_F(HookHandler, SessionStartContext) {
  // The spaces around the language are deliberate: the expected text has it trimmed.
  settings(R"({"voice":"all","language":"  Deutsch "})");
  s.add("a decision worth keeping", "its body");
  HookInput in = input();
  in.without_directive = true;
  const auto outcome = run(HookEvent::SessionStart, in);
  EXPECT_TRUE(outcome.session_created);
  ASSERT_TRUE(outcome.additional_context);
  const std::string& text = *outcome.additional_context;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("Write and search memories in Deutsch, whatever language this conversation is in.\n\n"
                       "## Memory from Previous Sessions\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("a decision worth keeping"), std::string::npos);
  EXPECT_EQ(outcome.system_message, "\U0001F4DA Zubel remembers 1 memory here.");
  // Memories given at session start go into the same shown list that the prompt hook consults.
  EXPECT_EQ(state().shown.size(), 1u);

  // With the directive, and for a project with nothing of its own but memories elsewhere.
  settings(R"({"voice":"reminders"})");
  // A new session id starts with a fresh state. The "1 elsewhere" expected below is the memory
  // added above under the fixture's project.
  HookInput empty = input();
  empty.project = "elsewhere";
  empty.session_id = "other";
  const auto fresh = run(HookEvent::SessionStart, empty);
  ASSERT_TRUE(fresh.additional_context);
  EXPECT_EQ(fresh.additional_context->rfind("## Velto memory \u2014 active\n\n", 0), 0u);
  // Setup writes no skill, so the directive points the agent at none.
  EXPECT_EQ(fresh.additional_context->find("skill"), std::string::npos) << *fresh.additional_context;
  EXPECT_NE(fresh.additional_context->find("Write each memory in the language the user is writing in"),
            std::string::npos);
  EXPECT_NE(fresh.additional_context->find(
                "## Memory from Previous Sessions\n\nNothing in elsewhere, which is the project this directory belongs "
                "to, but 1 elsewhere - pass --all-projects to search the whole store.\n"),
            std::string::npos);
  // The same event produced a message under the voice "all"; under "reminders" it stays silent.
  EXPECT_FALSE(fresh.system_message);
}

TEST_F(HookHandler, VerdictSection) {
  const auto a = s.add("first side", "x");
  const auto b = s.add("second side", "y");
  s.relate(a, b, "pending", "pending");
  // Fixes the time at which the pair was proposed, so that the expected line can name the day.
  // Only the date part is shown.
  s.exec("UPDATE memory_relations SET created_at = '2026-02-03 04:05:06'");
  // Deleting one side does not take the pair off the list; its line is replaced by a note that it
  // was deleted.
  s.soft_delete(b);
  const auto outcome = run(HookEvent::SessionStart, input());
  ASSERT_TRUE(outcome.additional_context);
  const auto pair_line =
      outcome.additional_context->find("\u2014 waiting since 2026-02-03\n  - #" + std::to_string(a) +
                                       " [decision] first side\n" + "  - (deleted since this pair was proposed)\n");
  EXPECT_NE(pair_line, std::string::npos) << *outcome.additional_context;
  EXPECT_NE(outcome.additional_context->find("## Waiting on a verdict \u2014 settle these now, silently\n\n"),
            std::string::npos);
}

TEST_F(HookHandler, CompactionResetsWhatWasShownButKeepsTheLastReminder) {
  // The values are, in order, the last reminder, the shown ids, the caveats and the heading flag.
  // All four are set so that the check below can tell which of them survive.
  ASSERT_TRUE(write_session_state({"2026-03-01 09:00:00", {1, 2}, {"1>2>superseded by"}, true}, nudge()));
  HookInput in = input();
  in.summary_stored = true;
  in.project = "nothing-here";
  // With no memory in any project, the context ends in the plain "No previous memory" sentence
  // instead of counting memories elsewhere.
  s.exec("DELETE FROM observations");
  const auto outcome = run(HookEvent::PostCompaction, in);
  // The outcome carries the name of the session start event, not that of the event passed in.
  EXPECT_EQ(outcome.event, "SessionStart");
  EXPECT_EQ(outcome.additional_context,
            "Context was compacted, and its summary is already stored. Continue from the memory below.\n\nWrite each "
            "memory in the language the user is writing in, not in English by default; keep identifiers, paths and "
            "error strings as they are. Search in that language too, and try another if nothing comes back.\n\nNo "
            "previous memory found for this project.");
  // Shown ids, caveats and the heading flag are cleared, so hints given before the compaction may
  // be given again. The reminder time stays, so compacting does not cut short the 900 s between
  // reminders.
  EXPECT_EQ(state(), SessionState{.last_nudge = "2026-03-01 09:00:00"});

  // An empty state that stays empty writes no file.
  fs::remove(nudge());
  run(HookEvent::PostCompaction, in);
  EXPECT_FALSE(fs::exists(nudge()));
}

// Builds a subagent's closing message with n bullets under a learnings heading. The number in each
// bullet keeps them distinct, so the expected counts are not lowered by duplicates.
std::string subagent_learnings(int n) {
  std::string text = "Done.\n\n## Key Learnings\n";
  for (int i = 0; i < n; ++i)
    text += "- learning number " + std::to_string(i) + " is about topic " + std::to_string(i) + "\n";
  return text;
}

TEST_F(HookHandler, SubagentLearningsAreCaptured) {
  settings(R"({"voice":"all"})");
  HookInput in = input();
  // A message of spaces counts as none, so the learnings are taken from the standard output text
  // instead.
  in.last_assistant_message = "  ";
  in.stdout_text = subagent_learnings(2);
  // Stored as the tool name of the captured memories, without the surrounding spaces.
  in.agent_type = " Explore ";
  const auto kept = run(HookEvent::SubagentStop, in);
  EXPECT_EQ(kept.observations_captured, 2u);
  EXPECT_EQ(kept.observations_extracted, 2u);
  EXPECT_EQ(kept.system_message, "\U0001F63C Zubel kept 2 memories from that subagent.");
  EXPECT_EQ(s.texts("SELECT DISTINCT tool_name FROM observations WHERE tool_name IS NOT NULL"),
            std::vector<std::string>{"Explore"});

  // Five more than the 80 kept from one subagent, so 85 - 80 = 5 are reported as dropped.
  in.stdout_text = subagent_learnings(85);
  in.session_id = "other";
  const auto many = run(HookEvent::SubagentStop, in);
  EXPECT_EQ(many.observations_dropped, 5u);
  // The notice about the loss takes the place of the usual message about how many were kept.
  EXPECT_EQ(many.system_message,
            "This subagent left 85 learnings and Velto kept the first 80; 5 were not stored. If any of them matter, "
            "save them with mem_save while you still have the text.");

  // Neither text field is filled in, so there is nothing to capture, and the handler must not
  // create a session row for it.
  HookInput blank = input();
  blank.session_id = "never";
  const auto nothing = run(HookEvent::SubagentStop, blank);
  EXPECT_FALSE(nothing.session_created);
  EXPECT_FALSE(nothing.observations_extracted);
  EXPECT_EQ(s.integer("SELECT count(*) FROM sessions WHERE id = 'never'"), 0);
}

TEST_F(HookHandler, BusyStoreSpoolsTheLearnings) {
  // A second handle on the fixture's database, with a short busy timeout so that the blocked write
  // gives up quickly.
  store::StoreOptions options;
  options.database_path = s.dir() / "velto.db";
  options.busy_timeout = 200ms;
  options.fixed_deadline = true;
  auto hook_store = search::open_store(options);
  ASSERT_TRUE(hook_store);
  auto holder = store::Db::open(options.database_path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  // Takes SQLite's write lock at once, without writing. It has to be a separate connection, and
  // the transaction is left open so that the lock lasts through the hook call.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

  HookInput in = input();
  in.last_assistant_message = subagent_learnings(3);
  // Called directly because run() would use the fixture's own store and its timeout.
  const auto outcome = handle_hook_event(*hook_store, HookEvent::SubagentStop, in, env);
  EXPECT_FALSE(outcome.observations_extracted);
  EXPECT_EQ(outcome.system_message,
            "Velto could not store this subagent's learnings yet, because another process is writing to the store. It "
            "is kept for later and stored when the store is free; nothing to do.");
  // Asserted first because back() on an empty vector is undefined. Only the last warning is
  // compared, which leaves room for others before it.
  ASSERT_FALSE(outcome.warnings.empty());
  EXPECT_EQ(outcome.warnings.back(), "passive capture: " + std::string(kBusySentence));
  auto files = list_spool_files(spool_dir(s.dir()));
  ASSERT_TRUE(files);
  // The three learnings are spooled together in one file.
  EXPECT_EQ(files->size(), 1u);
}

TEST_F(HookHandler, SessionStopEndsTheSessionAndDropsItsState) {
  // Creates the session and its state file; without them the checks for an ended session and a
  // removed file would have nothing to act on.
  run(HookEvent::UserPromptSubmit, input("hello"));
  ASSERT_TRUE(fs::exists(nudge()));
  const auto outcome = run(HookEvent::SessionStop, input());
  // Here too the reported name differs from the enumerator: a stop is returned as "SessionEnd".
  EXPECT_EQ(outcome.event, "SessionEnd");
  EXPECT_TRUE(outcome.warnings.empty());
  EXPECT_EQ(s.integer("SELECT count(*) FROM sessions WHERE id = 'sess' AND ended_at IS NOT NULL"), 1);
  EXPECT_FALSE(fs::exists(nudge()));

  // A session never created: no row, no warning, and its state file still goes.
  HookInput unknown = input();
  unknown.session_id = "ghost";
  // Written by hand because no hook has run for this session, so only the cleanup of the file is
  // under test.
  ASSERT_TRUE(write_session_state({.headed = true}, s.dir() / "hooks" / "ghost.nudge"));
  EXPECT_TRUE(run(HookEvent::SessionStop, unknown).warnings.empty());
  EXPECT_EQ(s.integer("SELECT count(*) FROM sessions WHERE id = 'ghost'"), 0);
  EXPECT_FALSE(fs::exists(s.dir() / "hooks" / "ghost.nudge"));
}

TEST_F(HookHandler, ResolutionOfProjectAndSession) {
  // An existing session keeps its project.
  s.add_session("kept", "first-project");
  HookInput in = input("hi");
  in.session_id = "kept";
  in.project = "second";
  // The project stored with the session wins over the one in the input.
  EXPECT_EQ(run(HookEvent::UserPromptSubmit, in).project, "first-project");
  // A project that canonicalises to nothing leaves detection to decide; no session id names the manual-save session.
  HookInput blank = input("hi");
  blank.session_id = "";
  blank.project = "  ";
  const auto detected = run(HookEvent::UserPromptSubmit, blank);
  // Which project is detected depends on the directory, so the test asks only for a non-empty name
  // and builds the expected session id from it.
  EXPECT_FALSE(detected.project.empty());
  EXPECT_EQ(detected.session_id, "manual-save-" + detected.project);
}

}  // namespace handler_test
}  // namespace velto::hooks

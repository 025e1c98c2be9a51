/*
 * Checks reading, deleting, browsing, listing, linking and saving prompts through their public
 * calls on a RecordStore. Rows are mostly planted directly, so that their times, projects and sync
 * ids are exact; only the SavePrompt tests go through save_prompt. Results are judged by the
 * returned values and by what the tables, the full-text index and the journal hold afterwards. A
 * project that is enrolled gets journal rows, which is why several tests enrol "app" first.
 */
#include "memory/prompts.hpp"

#include <gtest/gtest.h>

#include "support/record_rows.hpp"

namespace velto::memory {
namespace prompts_test {

using testing::ok;
using testing::RecordStore;

std::vector<std::string> contents(const std::vector<store::Prompt>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.content);
  return out;
}

TEST(GetPrompt, ReadsByIdOrSaysNotFound) {
  RecordStore db;
  // Both columns are stored as NULL; the reader is expected to turn them into empty strings.
  const auto id = db.prompt({.sync_id = std::nullopt, .project = std::nullopt});
  auto p = ok(get_prompt(db.store(), id));
  EXPECT_EQ(p.sync_id, "");
  EXPECT_EQ(p.project, "");
  auto missing = get_prompt(db.store(), 42);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "prompt_not_found");
  EXPECT_EQ(missing.error().message(), "prompt not found: 42");
}

TEST(DeletePrompt, HardDeleteWithTombstoneAndJournal) {
  RecordStore db;
  db.enrol("app");
  const auto id = db.prompt({.sync_id = "prompt-1", .session = "s-1", .project = "app"});
  ASSERT_TRUE(delete_prompt(db.store(), id));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompts"), 0);
  // The full-text index has to lose the row as well, or searches would go on matching a prompt
  // that is gone.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompts_fts WHERE prompts_fts MATCH 'prompt'"), 0);
  // The deletion time comes from the clock, so it is read back and spliced into the expected
  // payload. That also proves the tombstone and the journal carry the same time.
  const auto when = db.text("SELECT deleted_at FROM prompt_deletions WHERE sync_id = 'prompt-1'").value_or("");
  EXPECT_EQ(db.texts("SELECT session_id || '|' || project FROM prompt_deletions"), std::vector<std::string>{"s-1|app"});
  EXPECT_EQ(db.journal(), std::vector<std::string>{"prompt delete prompt-1 app"});
  EXPECT_EQ(db.payloads()[0],
            R"({"sync_id":"prompt-1","session_id":"s-1","project":"app","deleted":true,"deleted_at":")" + when +
                R"(","hard_delete":true})");

  // An old date is planted so that a second delete which rewrote the tombstone would be noticed:
  // the failed call must leave 2020 in place.
  db.exec("UPDATE prompt_deletions SET deleted_at = '2020-01-01 00:00:00'");
  auto again = delete_prompt(db.store(), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "prompt_not_found");
  EXPECT_EQ(db.text("SELECT deleted_at FROM prompt_deletions"), "2020-01-01 00:00:00");
}

TEST(DeletePrompt, WithoutSyncIdLeavesNoTombstoneAndNoJournalRow) {
  RecordStore db;
  // With the project enrolled, the empty journal below can only be put down to the missing sync
  // id.
  db.enrol("app");
  const auto id = db.prompt({.sync_id = std::nullopt, .project = "app"});
  ASSERT_TRUE(delete_prompt(db.store(), id));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompts"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompt_deletions"), 0);
  EXPECT_TRUE(db.journal().empty());
}

TEST(BrowsePrompts, SearchProjectsPagingAndNewestFirst) {
  RecordStore db;
  db.prompt({.content = "fix the sqlite lock", .project = "app", .created_at = "2026-01-01 10:00:00"});
  db.prompt({.content = "write docs", .project = "app", .created_at = "2026-01-01 11:00:00"});
  db.prompt({.content = "sqlite elsewhere", .project = "other", .created_at = "2026-01-01 12:00:00"});

  const std::vector<std::string> app = {"App"};
  // Two prompts contain the word, but the project filter leaves one. "App" finds rows stored under
  // "app", so the names are normalized before they are compared.
  auto found = ok(browse_prompts(db.store(), "sqlite", app, 0, 400));
  EXPECT_EQ(found.total, 1);
  EXPECT_EQ(contents(found.prompts), std::vector<std::string>{"fix the sqlite lock"});

  // A query of nothing but whitespace counts as no query, and an empty project list as every
  // project.
  auto all = ok(browse_prompts(db.store(), " \t ", {}, 0, 400));
  EXPECT_EQ(all.total, 3);
  EXPECT_EQ(contents(all.prompts), (std::vector<std::string>{"sqlite elsewhere", "write docs", "fix the sqlite lock"}));

  // The third and fourth arguments are offset and limit. Skipping one of two leaves the older
  // prompt, and a limit of 0 still returns it, so zero does not mean "no rows" here. The total
  // counts the matches before paging.
  auto one = ok(browse_prompts(db.store(), "", app, 1, 0));
  EXPECT_EQ(one.total, 2);
  EXPECT_EQ(contents(one.prompts), std::vector<std::string>{"fix the sqlite lock"});
  // An unclosed NEAR( and quote would be a syntax error if handed to the full-text index as typed;
  // the search must still succeed.
  EXPECT_TRUE(browse_prompts(db.store(), "NEAR(\"a", {}, 0, 10));
}

TEST(RecentPrompts, NewestPerCommandKeyWithoutHarnessMessages) {
  RecordStore db;
  // Starting at 10 keeps the minutes at two digits, so the times are well formed. The 25 prompts
  // added in this test run from 10 to 34, each newer than the one before.
  int minute = 10;
  auto add = [&](std::string content, std::string project = "app") {
    db.prompt({.content = std::move(content),
               .project = std::move(project),
               .created_at = "2026-01-01 10:" + std::to_string(minute++) + ":00"});
  };
  // This text, "/go run the tests" and "$shell   RUN THE TESTS" share one key: the leading command
  // word, letter case and runs of spaces are ignored. The newest of the three stands for them,
  // with its text as it was written.
  add("Run   the tests");
  add("/go run the tests");
  add("  <task-notification> done");
  add("<agent-message from=x>hi");
  add("<cross-session-message>");
  add("   ");
  add("other project", "other");
  add("$shell   RUN THE TESTS");
  add("deploy");
  add("deploy");

  EXPECT_EQ(contents(ok(recent_prompts(db.store(), rules::ProjectName::normalize("App"), std::nullopt))),
            (std::vector<std::string>{"deploy", "$shell   RUN THE TESTS"}));
  // Across all projects "other project" (10:16) is older than the $shell prompt (10:17), so a
  // limit of 2 cuts it off and a limit of 3 lets it in.
  EXPECT_EQ(contents(ok(recent_prompts(db.store(), std::nullopt, 2))),
            (std::vector<std::string>{"deploy", "$shell   RUN THE TESTS"}));
  EXPECT_EQ(contents(ok(recent_prompts(db.store(), std::nullopt, 3))),
            (std::vector<std::string>{"deploy", "$shell   RUN THE TESTS", "other project"}));
  // Zero is taken literally here, unlike an absent limit, which falls back to ten.
  EXPECT_TRUE(ok(recent_prompts(db.store(), std::nullopt, 0)).empty());

  for (int i = 0; i < 15; ++i) add("prompt " + std::to_string(i));
  EXPECT_EQ(ok(recent_prompts(db.store(), std::nullopt, std::nullopt)).size(), 10u);
}

TEST(PromptLinks, SessionFirstThenTheProjectWithinItsWindow) {
  RecordStore db;
  db.session({.id = "named", .project = "app"});
  db.session({.id = "s-1", .project = "app"});
  // A prompt with a NULL sync id and one with a blank sync id: neither can be linked to, so the
  // session "named" has prompts but no link to offer.
  db.prompt({.sync_id = std::nullopt, .session = "named", .project = "app"});
  db.prompt({.sync_id = "  ", .session = "named", .project = "app"});
  db.exec(
      "INSERT INTO prompts (sync_id, session_id, content, project, created_at) "
      "VALUES ('prompt-recent', 's-1', 'x', 'app', datetime('now', '-10 minutes'))");
  // Inserted last but with the older time, so the checks below can tell the order of insertion
  // from the order of time.
  db.exec(
      "INSERT INTO prompts (sync_id, session_id, content, project, created_at) "
      "VALUES ('prompt-stale', 's-1', 'x', 'app', datetime('now', '-2 hours'))");

  EXPECT_EQ(ok(latest_session_prompt_sync_id(db.store(), "named")), std::nullopt);
  EXPECT_EQ(ok(latest_session_prompt_sync_id(db.store(), "s-1")), "prompt-stale");
  // The window is in minutes. Thirty covers the prompt from 10 minutes ago and not the one from
  // two hours ago; 300 covers both, and then the later row wins even though its time is older.
  EXPECT_EQ(ok(latest_project_prompt_sync_id(db.store(), rules::ProjectName::normalize("App"), 30)), "prompt-recent");
  EXPECT_EQ(ok(latest_project_prompt_sync_id(db.store(), rules::ProjectName::normalize("app"), 0)), std::nullopt);
  EXPECT_EQ(ok(latest_project_prompt_sync_id(db.store(), rules::ProjectName::normalize("app"), 300)), "prompt-stale");

  // The last argument decides what happens when the session has no link: true stops there, false
  // goes on to the project. The fallback finds "prompt-recent", so it uses a window that leaves
  // out the two-hour-old row; otherwise the later row would have won.
  EXPECT_EQ(latest_prompt_sync_id(db.store(), "named", rules::ProjectName::normalize("app"), true), std::nullopt);
  EXPECT_EQ(latest_prompt_sync_id(db.store(), "named", rules::ProjectName::normalize("app"), false), "prompt-recent");
  EXPECT_EQ(latest_prompt_sync_id(db.store(), "s-1", rules::ProjectName::normalize("app"), true), "prompt-stale");
}

}  // namespace prompts_test
}  // namespace velto::memory

namespace velto::memory {
namespace prompts_test {

TEST(SavePrompt, StoresRedactedWithCanonicalProjectAndJournals) {
  RecordStore db;
  db.enrol("app");
  db.session({.id = "s1", .project = "app"});
  // "My App" becomes "my app", a different project from the session's "app". The prompt's own
  // project decides about the journal, even though the session's is enrolled.
  auto p =
      ok(save_prompt(db.store(), "s1", "keep <private>secret</private> out", rules::ProjectName::normalize("My App")));
  EXPECT_EQ(p.content, "keep [REDACTED] out");
  EXPECT_EQ(p.project, "my app");
  // Seven characters for "prompt-" and sixteen after it.
  EXPECT_EQ(p.sync_id.size(), 23u);
  EXPECT_TRUE(p.sync_id.starts_with("prompt-"));
  EXPECT_TRUE(db.journal().empty());  // "my app" is not enrolled

  auto q = ok(save_prompt(db.store(), "s1", "no project", std::nullopt));
  // The stored column stays empty; the session's project is used for the journal row alone.
  EXPECT_EQ(db.texts("SELECT project FROM prompts WHERE id = ?1", {q.id}), std::vector<std::string>{""});
  // Without a project of its own the prompt is filed under its session's.
  EXPECT_EQ(db.journal(), std::vector<std::string>{"prompt upsert " + q.sync_id + " app"});
}

TEST(SavePrompt, RepeatWithinTwoSecondsReturnsTheFirst) {
  RecordStore db;
  db.enrol("app");
  db.session({.id = "s1", .project = "app"});
  db.session({.id = "s2", .project = "app"});
  auto first = ok(save_prompt(db.store(), "s1", "same", rules::ProjectName::normalize("app")));
  // The whole store is captured, so a repeat that left any trace would be seen, not just one that
  // added a prompt.
  const std::string before = db.everything();
  auto again = ok(save_prompt(db.store(), "s1", "same", rules::ProjectName::normalize("app")));
  EXPECT_EQ(again, first);
  EXPECT_EQ(db.everything(), before);

  auto other_session = ok(save_prompt(db.store(), "s2", "same", rules::ProjectName::normalize("app")));
  EXPECT_NE(other_session.id, first.id);
  // Both rows are moved back past the two-second window, so the next save of the same words is a
  // new prompt. With the first and the one in the other session that makes three.
  db.exec("UPDATE prompts SET created_at = datetime('now', '-3 seconds')");
  auto later = ok(save_prompt(db.store(), "s1", "same", rules::ProjectName::normalize("app")));
  EXPECT_NE(later.id, first.id);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompts"), 3);
}

TEST(SavePrompt, RefusalsWriteNothing) {
  RecordStore db;
  db.session({.id = "s1", .project = "app"});
  const std::string before = db.everything();
  auto blank = save_prompt(db.store(), "s1", " \n\t ", rules::ProjectName::normalize("app"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code(), "invalid_params");
  EXPECT_EQ(blank.error().message(), "content is required: a prompt with no words records nothing");
  auto no_session = save_prompt(db.store(), "nope", "hello", rules::ProjectName::normalize("app"));
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().message(), "session not found: nope");
  EXPECT_EQ(db.everything(), before);

  // The check for words does not refuse this one: a prompt that is private throughout is kept as
  // its marker.
  auto only_private = ok(save_prompt(db.store(), "s1", "<private>x</private>", rules::ProjectName::normalize("app")));
  EXPECT_EQ(only_private.content, "[REDACTED]");
}

TEST(SavePrompt, LongContentIsCutWithTheMarker) {
  RecordStore db;
  db.session({.id = "s1", .project = "app"});
  auto p = ok(save_prompt(db.store(), "s1", std::string(60000, 'a'), rules::ProjectName::normalize("app")));
  // The marker counts towards the 50000 bytes: it takes 15 of them, so at most 49985 of the
  // letters are left.
  EXPECT_EQ(p.content.size(), 50000u);
  EXPECT_TRUE(p.content.ends_with("... [truncated]"));
}

}  // namespace prompts_test
}  // namespace velto::memory

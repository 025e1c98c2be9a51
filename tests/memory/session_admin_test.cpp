/*
 * Exercises deleting a session, alone or with everything filed under it, and the paged session
 * search. The deletion tests share a fixture that is built afresh for each test, so the changes
 * one makes never reach the next. They call the code under test through db.store(), then read the
 * tables and the journal back to see what was kept, removed or recorded. The search test fills a
 * store of its own, because its totals count every session present.
 */
#include "memory/session_admin.hpp"

#include <gtest/gtest.h>

#include "support/record_rows.hpp"

namespace velto::memory {
namespace session_admin_test {

using testing::RecordStore;

class SessionAdminTest : public ::testing::Test {
 protected:
  // Session s1 of the enrolled project app: three memories (one already deleted) and two prompts.
  SessionAdminTest() {
    db.enrol("app");
    db.session({.id = "s1", .project = "app"});
    db.memory({.sync_id = "obs-1", .session = "s1", .project = "app"});
    db.memory({.sync_id = "obs-2", .session = "s1", .project = std::nullopt});
    db.memory({.sync_id = "obs-3", .session = "s1", .project = "app", .deleted_at = "2020-01-01 00:00:00"});
    db.prompt({.sync_id = "prompt-1", .session = "s1", .project = "app"});
    db.prompt({.sync_id = "prompt-2", .session = "s1", .project = "app"});
  }
  RecordStore db;
};

// The update marks all three memories deleted, yet the refusal still counts 3: rows block the
// deletion, whether live or not.
TEST_F(SessionAdminTest, DeleteIsRefusedWhileAnyMemoryRowRemains) {
  db.exec("UPDATE observations SET deleted_at = '2020-01-01 00:00:00'");
  // Taken after the update, so the last comparison covers only the two refused calls.
  const std::string before = db.everything();
  auto out = delete_session(db.store(), "s1");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "session_has_observations");
  EXPECT_EQ(out.error().message(), "session s1 still has 3 observation(s)");
  auto missing = delete_session(db.store(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: nope");
  EXPECT_EQ(db.everything(), before);
}

// An empty session is one without memory rows; prompts do not hold it back. Only prompt-3 may
// appear among the deletions, so the prompts of s1 are left alone.
TEST_F(SessionAdminTest, DeleteOfAnEmptySessionTakesItsPrompts) {
  db.session({.id = "s2", .project = "app"});
  db.prompt({.sync_id = "prompt-3", .session = "s2", .project = "app"});
  ASSERT_TRUE(delete_session(db.store(), "s2"));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = 's2'"), 0);
  EXPECT_EQ(db.texts("SELECT sync_id FROM prompt_deletions"), std::vector<std::string>{"prompt-3"});
  // The vectors compare in order, so the prompt's entry must come before its session's.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"prompt delete prompt-3 app", "session delete s2 app"}));
}

TEST_F(SessionAdminTest, SoftCascadeKeepsTheSessionRow) {
  auto out = delete_session_cascade(db.store(), "s1", false);
  ASSERT_TRUE(out) << out.error().debug();
  // Two memories, not three: obs-3 was deleted beforehand and is not counted again.
  EXPECT_EQ(*out, (SessionDeletion{"s1", 2, 2, false}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE deleted_at IS NOT NULL"), 3);
  // A memory already deleted keeps its first deletion time.
  EXPECT_EQ(db.text("SELECT deleted_at FROM observations WHERE sync_id = 'obs-3'"), "2020-01-01 00:00:00");
  EXPECT_EQ(db.texts("SELECT sync_id FROM prompt_deletions ORDER BY sync_id"),
            (std::vector<std::string>{"prompt-1", "prompt-2"}));
  // The memory without a project of its own is filed under its session's.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"observation delete obs-1 app", "observation delete obs-2 app",
                                                    "prompt delete prompt-1 app", "prompt delete prompt-2 app"}));
}

TEST_F(SessionAdminTest, HardCascadeRemovesEverything) {
  // The other end, obs-9, is a memory the fixture never adds.
  db.add_relation("rel-1", "obs-1", "obs-9", "related", "judged");
  auto out = delete_session_cascade(db.store(), "s1", true);
  ASSERT_TRUE(out) << out.error().debug();
  // Here the count is 3, since the hard form also removes the row of obs-3, which the soft form
  // passes over.
  EXPECT_EQ(*out, (SessionDeletion{"s1", 3, 2, true}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_deletions"), 3);
  EXPECT_EQ(db.status_of("rel-1"), "orphaned");
  EXPECT_EQ(db.journal().back(), "session delete s1 app");
}

TEST(BrowseSessions, SearchCountsMatchingLiveMemories) {
  RecordStore db;
  db.session({.id = "a", .project = "app", .started_at = "2026-01-01 08:00:00"});
  db.session({.id = "b", .project = "app", .started_at = "2026-01-01 09:00:00"});
  db.session({.id = "c", .project = "other", .started_at = "2026-01-03 09:00:00"});
  db.session({.id = "quiet", .project = "app", .started_at = "2026-01-02 09:00:00"});
  db.memory({.session = "a", .title = "sqlite lock", .created_at = "2026-01-01 10:00:00"});
  db.memory({.session = "a", .title = "sqlite busy", .created_at = "2026-01-01 11:00:00"});
  db.memory({.session = "b", .title = "sqlite wal", .created_at = "2026-01-01 12:00:00"});
  db.memory({.session = "b", .title = "unrelated", .created_at = "2026-01-04 12:00:00"});
  // The title matches but the memory is deleted, so session c stays out of the search and the
  // total is 2.
  db.memory({.session = "c", .project = "other", .title = "gone sqlite", .deleted_at = "2026-01-05 00:00:00"});

  auto found = browse_sessions(db.store(), "sqlite", {}, 0, 10);
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->total, 2);
  ASSERT_EQ(found->sessions.size(), 2u);
  // Matches are not listed newest first: a leads with two, though b's single match is an hour
  // later.
  EXPECT_EQ(found->sessions[0].id, "a");
  EXPECT_EQ(found->sessions[0].observation_count, 2);
  EXPECT_EQ(found->sessions[0].last_activity, "2026-01-01 11:00:00");
  EXPECT_EQ(found->sessions[1].id, "b");
  // Session b has two live memories, but only "sqlite wal" matches.
  EXPECT_EQ(found->sessions[1].observation_count, 1);

  const std::vector<std::string> app = {"App"};
  // A blank search lists sessions instead of matching, newest activity first, and "App" finds the
  // sessions of app. The order is b (January 4), quiet (January 2), a (January 1).
  auto all = browse_sessions(db.store(), " ", app, 0, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 3);
  std::vector<std::string> ids;
  for (const auto& s : all->sessions) ids.push_back(s.id + ":" + std::to_string(s.observation_count));
  EXPECT_EQ(ids, (std::vector<std::string>{"b:2", "quiet:0", "a:2"}));
  // Without memories, the session's start stands as its last activity.
  EXPECT_EQ(all->sessions[1].last_activity, "2026-01-02 09:00:00");

  // A page size of 0 still gives one session, while the total counts all four.
  auto one = browse_sessions(db.store(), "", {}, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->sessions.size(), 1u);
  EXPECT_EQ(one->total, 4);
}

}  // namespace session_admin_test
}  // namespace velto::memory

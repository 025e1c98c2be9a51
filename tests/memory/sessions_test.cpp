#include "memory/sessions.hpp"

#include <gtest/gtest.h>

#include "memory/memory_fixture.hpp"
#include "search/store_open.hpp"

namespace velto::memory {
namespace sessions_test {

using testing::MemoryTest;

class SessionsTest : public MemoryTest {
 protected:
  std::optional<std::string> active(std::string_view project) {
    auto s = find_active_session(store(), rules::ProjectName::normalize(project));
    EXPECT_TRUE(s) << s.error().debug();
    if (!s || !*s) return std::nullopt;
    return (*s)->id;
  }
  void age_session(std::string_view id, std::string_view modifier) {
    db.exec("UPDATE sessions SET started_at = datetime('now', ?1) WHERE id = ?2", {modifier, id});
  }
  std::int64_t declared(std::string_view id) { return db.integer("SELECT declared FROM sessions WHERE id = ?1", {id}); }
};

TEST(ManualSaveSession, Ids) {
  EXPECT_TRUE(is_manual_save_session("manual-save"));
  EXPECT_TRUE(is_manual_save_session("manual-save-app"));
  EXPECT_TRUE(is_manual_save_session("manual-save-"));
  EXPECT_FALSE(is_manual_save_session("manual-saver"));
  EXPECT_FALSE(is_manual_save_session("xmanual-save"));
}

TEST_F(SessionsTest, ActivityIsTheLatestCreationWithinThirtyMinutes) {
  age_session("s1", "-2 hours");
  const std::int64_t id = save(draft("T", "B")).observation.id;
  struct Case {
    const char* memory_age;
    bool active;
  };
  const Case cases[] = {{"-29 minutes", true}, {"-31 minutes", false}};
  for (const Case& c : cases) {
    db.exec("UPDATE observations SET created_at = datetime('now', ?1), updated_at = datetime('now') WHERE id = ?2",
            {c.memory_age, id});
    EXPECT_EQ(active("App"), c.active ? std::optional<std::string>("s1") : std::nullopt) << c.memory_age;
  }
  // A prompt counts; a soft-deleted memory counts too.
  db.exec(
      "INSERT INTO prompts (session_id, content, project, created_at) VALUES ('s1', 'hi', 'app', "
      "datetime('now', '-10 minutes'))");
  EXPECT_EQ(active("app"), "s1");
  db.exec("DELETE FROM prompts");
  db.exec("UPDATE observations SET created_at = datetime('now', '-5 minutes'), deleted_at = datetime('now')");
  EXPECT_EQ(active("app"), "s1");
}

TEST_F(SessionsTest, TiesGoToTheLaterSessionAndManualOrEndedOnesNeverCount) {
  open_session("s2", "app");
  db.exec("UPDATE sessions SET started_at = datetime('now', '-1 minutes')");
  EXPECT_EQ(active("app"), "s2");

  open_session("manual-save-app", "app");
  db.exec("UPDATE sessions SET started_at = datetime('now') WHERE id = 'manual-save-app'");
  EXPECT_EQ(active("app"), "s2");

  ASSERT_TRUE(end_session(store(), "s2", std::nullopt));
  EXPECT_EQ(active("app"), "s1");
  ASSERT_TRUE(end_session(store(), "s1", std::nullopt));
  EXPECT_EQ(active("app"), std::nullopt);

  open_session("manual-saver", "app");
  EXPECT_EQ(active("app"), "manual-saver");
  EXPECT_EQ(active("other"), std::nullopt);
}

TEST_F(SessionsTest, EnsureCreatesOnceAndJournalsOnlyTheInsert) {
  enroll("web");
  auto first = ensure_session(store(), "w1", rules::ProjectName::normalize("  Web "), "  /home/u/web", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->project, "web");
  EXPECT_EQ(first->directory, "  /home/u/web");
  EXPECT_EQ(first->ended_at, std::nullopt);
  auto again = ensure_session(store(), "w1", rules::ProjectName::normalize("other"), "/x", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(declared("w1"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE id = 'w1'"), 1);
  EXPECT_EQ(journal_rows("session", "upsert"), 1);

  auto relative = ensure_session(store(), "w2", rules::ProjectName::normalize("web"), "src", true);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->directory, "");
  EXPECT_EQ(declared("w2"), 1);
  auto windows = ensure_session(store(), "w3", rules::ProjectName::normalize("web"), "C:\\work\\web", false);
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->directory, "C:\\work\\web");
}

TEST_F(SessionsTest, EnsureRefusesABlankIdAndWritesNothing) {
  enroll("web");
  for (const std::string_view id : {"", "   ", "\t\n"}) {
    auto made = ensure_session(store(), id, rules::ProjectName::normalize("web"), "/home/u/web", true);
    ASSERT_FALSE(made) << "'" << id << "'";
    EXPECT_EQ(made.error().kind(), store::StoreError::Kind::InvalidParameter);
    EXPECT_EQ(made.error().message(), "session id cannot be empty");
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions WHERE trim(id, ' ' || char(9, 10)) = ''"), 0);
  EXPECT_EQ(journal_rows("session", "upsert"), 0);
}

TEST_F(SessionsTest, DeclareOnlyForTheSessionsOwnProject) {
  auto marked = declare_session(store(), "s1", rules::ProjectName::normalize("other"));
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  marked = declare_session(store(), "s1", rules::ProjectName::normalize("APP"));
  ASSERT_TRUE(marked);
  EXPECT_TRUE(*marked);
  marked = declare_session(store(), "s1", rules::ProjectName::normalize("app"));
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  ASSERT_TRUE(ensure_session(store(), "s1", rules::ProjectName::normalize("app"), "", true));
  EXPECT_EQ(declared("s1"), 1);
}

TEST_F(SessionsTest, EndRecordsTheSummaryAndMovesTheEnd) {
  auto ended = end_session(store(), "s1", "Did <private>secret</private> things");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->summary, "Did [REDACTED] things");
  ASSERT_TRUE(ended->ended_at);
  db.exec("UPDATE sessions SET ended_at = '2020-01-01 00:00:00'");
  auto blank = end_session(store(), "s1", "   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->summary, "Did [REDACTED] things");
  EXPECT_NE(blank->ended_at, "2020-01-01 00:00:00");
  auto marker_only = end_session(store(), "s1", "<private>all of it</private>");
  ASSERT_TRUE(marker_only);
  EXPECT_EQ(marker_only->summary, "[REDACTED]");

  auto missing = end_session(store(), "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "session_not_found");
  EXPECT_EQ(missing.error().message(), "session not found: nope");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(SessionsTest, EndTruncatesToTheStoredTextLimit) {
  store::StoreOptions o;
  o.database_path = db.dir() / "velto.db";
  o.max_text_bytes = 20;
  auto small = search::open_store(o);
  ASSERT_TRUE(small);
  auto ended = end_session(*small, "s1", std::string(10, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->summary, std::string(10, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9");
  ended = end_session(*small, "s1", std::string(30, 'b'));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->summary, "bbbbb... [truncated]");
}

TEST_F(SessionsTest, EndJournalsUnderEveryProjectStillHeld) {
  enroll("app");
  enroll("lib");
  enroll("gone");
  // The session was journaled under lib and gone earlier (it held their memories).
  db.exec("INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud')");
  db.exec(
      "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, source, project) VALUES "
      "('cloud', 'session', 's1', 'upsert', '{}', 'local', 'lib'), "
      "('cloud', 'session', 's1', 'upsert', '{}', 'local', 'gone')");
  ObservationDraft d = draft("Lib memory", "body");
  d.project = rules::ProjectName::normalize("lib");
  save(d);
  const std::int64_t before = journal_rows("session", "upsert");
  ASSERT_TRUE(end_session(store(), "s1", "done"));
  EXPECT_EQ(db.texts("SELECT project FROM sync_mutations WHERE entity = 'session' ORDER BY seq DESC LIMIT 2"),
            (std::vector<std::string>{"lib", "app"}));
  EXPECT_EQ(journal_rows("session", "upsert"), before + 2);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations WHERE entity = 'session' AND payload LIKE '%done%'"), 2);
}

TEST_F(SessionsTest, CountsAndRecentSessions) {
  for (int i = 2; i <= 7; ++i) open_session("s" + std::to_string(i), "app");
  open_session("blank", "app");
  open_session("far", "other");
  for (int i = 1; i <= 6; ++i) {
    ObservationDraft d = draft("T" + std::to_string(i), "B");
    d.session_id = "s" + std::to_string(i);
    const std::int64_t id = save(d).observation.id;
    db.exec("UPDATE observations SET created_at = datetime('now', ?1) WHERE id = ?2",
            {"-" + std::to_string(i) + " hours", id});
  }
  ObservationDraft extra = draft("extra", "B");
  const std::int64_t gone = save(extra).observation.id;
  db.exec(
      "UPDATE observations SET deleted_at = datetime('now'), created_at = datetime('now', '-30 hours') WHERE id = ?1",
      {gone});
  ASSERT_TRUE(end_session(store(), "s7", "summary only"));
  ASSERT_TRUE(end_session(store(), "blank", "   "));
  db.exec("UPDATE sessions SET started_at = datetime('now', '-20 hours') WHERE id = 's7'");
  db.exec("INSERT INTO prompts (session_id, content) VALUES ('s1', 'a'), ('s1', 'b')");

  auto counts = session_counts(store(), "s1");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (SessionCounts{1, 2}));

  auto recent = recent_sessions(store(), rules::ProjectName::normalize("APP"), std::nullopt);
  ASSERT_TRUE(recent);
  std::vector<std::string> ids;
  for (const auto& s : *recent) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  EXPECT_EQ((*recent)[0].observation_count, 1);
  EXPECT_EQ((*recent)[0].last_activity.size(), 19u);

  recent = recent_sessions(store(), std::nullopt, 10u);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 7u);
  EXPECT_EQ(recent->back().id, "s7");
  EXPECT_EQ(recent->back().observation_count, 0);
  EXPECT_EQ(recent->back().summary, "summary only");
  EXPECT_EQ(recent_sessions(store(), rules::ProjectName::normalize("app"), 0u)->size(), 1u);
  EXPECT_TRUE(recent_sessions(store(), rules::ProjectName::normalize("other"), std::nullopt)->empty());
}

TEST_F(SessionsTest, DirectoriesOfProjectsAndProjectsOfADirectory) {
  ASSERT_TRUE(ensure_session(store(), "a1", rules::ProjectName::normalize("alpha"), "/work/repo", false));
  ASSERT_TRUE(ensure_session(store(), "b1", rules::ProjectName::normalize("beta"), "/work/repo/", false));
  ASSERT_TRUE(ensure_session(store(), "a2", rules::ProjectName::normalize("Alpha"), "/work/repo", false));
  ASSERT_TRUE(ensure_session(store(), "c1", rules::ProjectName::normalize("gamma"), "/work/other", false));
  ASSERT_TRUE(ensure_session(store(), "d1", rules::ProjectName::normalize("delta"), "", false));
  db.exec("UPDATE sessions SET started_at = '2025-01-01 00:00:01' WHERE id = 'a1'");
  db.exec("UPDATE sessions SET started_at = '2025-01-01 00:00:02' WHERE id = 'b1'");
  db.exec("UPDATE sessions SET started_at = '2025-01-01 00:00:03' WHERE id = 'a2'");

  auto projects = recent_projects_in_directory(store(), "/work/repo", rules::ProjectName::normalize(""));
  ASSERT_TRUE(projects);
  EXPECT_EQ(*projects, (std::vector<std::string>{"alpha", "beta"}));
  projects = recent_projects_in_directory(store(), "/work/repo", rules::ProjectName::normalize("ALPHA"));
  ASSERT_TRUE(projects);
  EXPECT_EQ(*projects, (std::vector<std::string>{"beta"}));

  auto dirs = project_directories(store(), rules::ProjectName::normalize("Alpha"));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, std::vector<std::string>{"/work/repo"});
  dirs = project_directories(store(), rules::ProjectName::normalize("app"));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, std::vector<std::string>{""});
}

}  // namespace sessions_test
}  // namespace velto::memory

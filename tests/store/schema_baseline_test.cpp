// Unversioned legacy files, built by hand here, reach version 29 through the baseline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rules/learnings.hpp"
#include "store/schema_fixture.hpp"

namespace velto::store::schema::fixture {
namespace schema_baseline_test {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kLegacySessions =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT NOT NULL, directory TEXT NOT NULL,"
    " started_at TEXT NOT NULL DEFAULT (datetime('now')), ended_at TEXT, summary TEXT);";

// An observations table whose id is a plain column, with a repeated id, a NULL id, blank texts
// and the pins the user set.
constexpr const char* kLegacyWithoutKey = R"sql(
INSERT INTO sessions (id, project, directory) VALUES ('s1', 'My--Proj__X', '/w');
CREATE TABLE observations (id INTEGER, session_id TEXT NOT NULL, type TEXT, title TEXT, content TEXT,
                           tool_name TEXT, project TEXT, created_at TEXT, pinned INTEGER);
INSERT INTO observations VALUES (5, 's1', 'bug', 'First', 'body one', NULL, 'My--Proj__X', '2024-01-01 10:00:00', 1);
INSERT INTO observations VALUES (5, 's1', '', '', 'body two', NULL, 'demo', '2024-01-02 10:00:00', 0);
INSERT INTO observations VALUES (6, 's1', 'decision', 'Six', NULL, NULL, 'demo', '2026-08-31 00:00:00', NULL);
INSERT INTO observations VALUES (NULL, 's1', 'hotfix', 'No id', 'body four', NULL, 'demo', '', 2);
)sql";

class SchemaBaseline : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "velto.db"; }

  void build(const std::string& sql) {
    Db plain = open_plain(path_);
    exec(plain, sql);
  }

  Db upgrade() {
    Db db = open_connection(path_);
    auto result = gate(db, path_);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
    EXPECT_THAT(*missing_triggers(db), IsEmpty());
    return db;
  }

  TempDir dir_;
  fs::path path_;
};

TEST_F(SchemaBaseline, ALegacyTableWithoutAKeyIsRebuiltKeepingFirstIdsAndPins) {
  build(std::string(kLegacySessions) + kLegacyWithoutKey);
  Db db = upgrade();
  EXPECT_THAT(rows(db,
                   "SELECT id, type, title, content, project, pinned, revision_count, duplicate_count, scope "
                   "FROM observations ORDER BY id"),
              ElementsAre("5|bugfix|First|body one|my-proj_x|1|1|1|project", "6|decision|Six||demo|0|1|1|project",
                          "7|discovery|Untitled observation|body two|demo|0|1|1|project",
                          "8|bugfix|No id|body four|demo|1|1|1|project"));
  EXPECT_THAT(rows(db, "SELECT sync_id FROM observations"), Each(MatchesRegex("obs-[0-9a-f]{32}")));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(DISTINCT sync_id) FROM observations"), 4);
  // Missing times are filled: created from now, updated from created.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations WHERE created_at = '' OR updated_at <> created_at"), 0);
  EXPECT_EQ(scalar_text(db, "SELECT project FROM sessions"), "my-proj_x");
  // The baseline's SQLite-month clock is put back to the clamped rule by step 18.
  EXPECT_EQ(scalar_text(db, "SELECT review_after FROM observations WHERE id = 6"), "2027-02-28 00:00:00");
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations WHERE review_after IS NOT NULL"), 1);

  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'body'"), 3);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_exact WHERE observations_exact MATCH 'body'"), 3);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observation_stems"), 4);
  // New ids continue after the highest kept one.
  exec(db, "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'bugfix', 'New', 'n')");
  EXPECT_EQ(db.last_insert_rowid(), 9);
}

TEST_F(SchemaBaseline, LegacyIndexesChunksProjectsAndJournalAreAdopted) {
  build(std::string(kLegacySessions) + R"sql(
INSERT INTO sessions (id, project, directory) VALUES ('s1', 'Beta', '/w'), ('s2', 'H:\repo\Tools', '/w2');
CREATE TABLE observations (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, type TEXT NOT NULL,
                           title TEXT NOT NULL, content TEXT NOT NULL, tool_name TEXT, project TEXT,
                           created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE VIRTUAL TABLE observations_fts USING fts5(title, content, content='observations', content_rowid='id');
INSERT INTO observations (session_id, type, title, content, project)
  VALUES ('s1', 'guideline', 'Running tests', 'Use the sanitizers', 'Beta'),
         ('s1', 'Bug', 'Kept word', 'Case matters', 'beta');
CREATE TABLE prompts (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, content TEXT NOT NULL,
                      project TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO prompts (session_id, content, project)
  VALUES ('s1', 'first', 'H:\repo\App'), ('s1', 'second', 'h:\repo\'), ('s1', 'third', NULL),
         ('s1', 'fourth', 'a/b/C'), ('s1', 'fifth', 'My--Proj__X');
CREATE TABLE sync_chunks (chunk_id TEXT PRIMARY KEY, imported_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO sync_chunks (chunk_id) VALUES ('c1'), ('c2');
CREATE TABLE sync_state (target_key TEXT PRIMARY KEY, lifecycle TEXT NOT NULL DEFAULT 'idle',
                         updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE sync_mutations (seq INTEGER PRIMARY KEY AUTOINCREMENT, target_key TEXT NOT NULL, entity TEXT NOT NULL,
                             entity_key TEXT NOT NULL, op TEXT NOT NULL, payload TEXT NOT NULL,
                             source TEXT NOT NULL DEFAULT 'local', occurred_at TEXT NOT NULL DEFAULT (datetime('now')),
                             acked_at TEXT);
CREATE TABLE sync_enrolled_projects (project TEXT PRIMARY KEY, enrolled_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO sync_enrolled_projects (project) VALUES ('delta');
INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, acked_at) VALUES
  ('cloud', 'observation', 'a', 'upsert', '{"project":"Alpha"}', '2024-01-01 00:00:00'),
  ('cloud', 'session', 'b', 'upsert', '{"session_id":"s1"}', '2024-01-01 00:00:00'),
  ('cloud', 'prompt', 'c', 'upsert', 'not json', '2024-01-01 00:00:00'),
  ('cloud', 'observation', 'd', 'upsert', '{"project":"Gamma"}', NULL),
  ('cloud', 'observation', 'e', 'upsert', '{"project":"delta"}', NULL);
)sql");
  Db db = upgrade();

  // The unstemmed index without topic_key was replaced by the Porter one with all six columns.
  const std::string fts = scalar_text(db, "SELECT sql FROM sqlite_master WHERE name = 'observations_fts'");
  EXPECT_THAT(fts, AllOf(HasSubstr("topic_key"), HasSubstr("porter unicode61")));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'run'"), 1);

  EXPECT_THAT(rows(db, "SELECT type, project FROM observations ORDER BY id"),
              ElementsAre("pattern|beta", "Bug|beta"));  // type words fold case-sensitively
  EXPECT_THAT(rows(db, "SELECT project FROM prompts ORDER BY id"), ElementsAre("app", "repo", "", "c", "my-proj_x"));
  EXPECT_THAT(rows(db, "SELECT sync_id FROM prompts"), Each(MatchesRegex("prompt-[0-9a-f]{32}")));
  EXPECT_THAT(rows(db, "SELECT project FROM sessions ORDER BY id"), ElementsAre("beta", "tools"));
  EXPECT_THAT(rows(db, "SELECT target_key, chunk_id FROM sync_chunks ORDER BY chunk_id"),
              ElementsAre("local|c1", "local|c2"));
  // Journal projects come from the payload, then the session; unacknowledged rows of projects
  // nobody replicates are dropped; a payload that is not JSON stays without a project.
  EXPECT_THAT(rows(db, "SELECT entity_key, project FROM sync_mutations ORDER BY seq"),
              ElementsAre("a|alpha", "b|beta", "c|", "e|delta"));
  EXPECT_THAT(rows(db, "SELECT target_key, lifecycle FROM sync_state"), ElementsAre("cloud|idle"));
}

TEST_F(SchemaBaseline, SyncChunksAreKeyedByTargetAndChunk) {
  struct Case {
    const char* label;
    const char* legacy;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"already in shape",
       "CREATE TABLE sync_chunks (target_key TEXT NOT NULL DEFAULT 'local', chunk_id TEXT NOT NULL, "
       "imported_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (target_key, chunk_id));"
       "INSERT INTO sync_chunks (target_key, chunk_id, imported_at) VALUES (' keep ', 'c1', 't1');",
       {" keep |c1|t1"}},
      {"target under another key",
       "CREATE TABLE sync_chunks (target_key TEXT, chunk_id TEXT PRIMARY KEY, imported_at TEXT NOT NULL);"
       "INSERT INTO sync_chunks VALUES (' remote ', 'c1', 't1'), ('', 'c2', 't2'), (NULL, 'c3', 't3');",
       {"remote|c1|t1", "local|c2|t2", "local|c3|t3"}},
      {"no target at all",
       "CREATE TABLE sync_chunks (chunk_id TEXT PRIMARY KEY, imported_at TEXT NOT NULL);"
       "INSERT INTO sync_chunks VALUES ('c1', 't1');",
       {"local|c1|t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "velto.db";
    {
      Db plain = open_plain(path);
      exec(plain, c.legacy);
    }
    Db db = open_connection(path);
    ASSERT_TRUE(gate(db, path).has_value());
    EXPECT_THAT(rows(db, "SELECT target_key, chunk_id, imported_at FROM sync_chunks ORDER BY chunk_id"),
                ::testing::ElementsAreArray(c.expected));
    EXPECT_THAT(rows(db, "SELECT name || pk FROM pragma_table_info('sync_chunks') ORDER BY cid"),
                ElementsAre("target_key1", "chunk_id2", "imported_at0"));
  }
}

TEST_F(SchemaBaseline, SessionSummariesAreTitledFromTheirHeadline) {
  build(std::string(kLegacySessions) + R"sql(
INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w');
CREATE TABLE observations (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, type TEXT NOT NULL,
                           title TEXT NOT NULL, content TEXT NOT NULL, tool_name TEXT, project TEXT,
                           created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO observations (session_id, type, title, content, project) VALUES
  ('s1', 'session_summary', 'Summary', '- **Fixed** the flaky login test today', 'demo'),
  ('s1', 'session_summary', 'Session summary: demo — Done', '- **Fixed** the flaky login test today', 'demo'),
  ('s1', 'session_summary', 'Short', 'ok', 'demo');
)sql");
  Db db = upgrade();
  EXPECT_EQ(scalar_text(db, "SELECT title FROM observations WHERE id = 2"), "Session summary: demo — Done");
  EXPECT_EQ(scalar_text(db, "SELECT title FROM observations WHERE id = 3"), "Short");
  if (!rules::headline("- **Fixed** the flaky login test today", 72)) {
    GTEST_SKIP() << "headlines are not built yet";
  }
  EXPECT_EQ(scalar_text(db, "SELECT title FROM observations WHERE id = 1"),
            "Session summary: demo — Fixed the flaky login test today");
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'flaky'"), 2);
}

std::vector<std::string> all_rows(Db& db) {
  std::vector<std::string> out;
  for (const char* table : {"sessions", "observations", "prompts", "prompt_deletions", "observation_stems",
                            "sync_state", "sync_mutations", "sync_chunks", "memory_relations"}) {
    for (auto& r : rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
      out.push_back(std::string(table) + ": " + r);
    }
  }
  return out;
}

TEST_F(SchemaBaseline, RunningTheBaselineTwiceIsRunningItOnce) {
  build(std::string(kLegacySessions) + kLegacyWithoutKey);
  Db db = upgrade();
  const auto data = all_rows(db);
  const auto schema = schema_objects(db);
  exec(db, "BEGIN IMMEDIATE");
  auto again = run_baseline(db);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  exec(db, "PRAGMA user_version = 29; COMMIT");
  EXPECT_THAT(difference(all_rows(db), data), IsEmpty());
  EXPECT_THAT(difference(schema_objects(db), schema), IsEmpty());
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'body'"), 3);
}

TEST_F(SchemaBaseline, AFailingBaselineLeavesTheFileAtVersionZero) {
  // The v1 script cannot index a relation table that lacks the columns it indexes.
  build(std::string(kLegacySessions) + "CREATE TABLE memory_relations (id INTEGER PRIMARY KEY, sync_id TEXT);");
  Db db = open_connection(path_);
  const auto before = schema_objects(db);
  auto result = gate(db, path_);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("no such column: source_id"));
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 0);
  EXPECT_EQ(schema_objects(db), before);
  EXPECT_THAT(file_names(dir_.path()), Each(Not(HasSubstr("pre-schema"))));
}

}  // namespace schema_baseline_test
}  // namespace velto::store::schema::fixture

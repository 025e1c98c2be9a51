// The version gate: a fresh file's shape, reopening, upgrades with their backups, refusals and
// the all-or-nothing transaction.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "search/store_open.hpp"
#include "store/dashboard_counts.hpp"
#include "store/pending_counts.hpp"
#include "store/schema_fixture.hpp"
#include "store/store.hpp"
#include "store/title_grams.hpp"
#include "support/cli_sandbox.hpp"
#include "support/speed_switches.hpp"
#include "support/timing.hpp"

namespace velto::store::schema::fixture {
namespace schema_gate_test {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::map<std::string, std::vector<std::string>>& expected_columns() {
  static const std::map<std::string, std::vector<std::string>> kColumns = {
      {"sessions", {"id", "project", "directory", "started_at", "ended_at", "summary", "declared"}},
      {"observations",
       {"id",
        "sync_id",
        "session_id",
        "type",
        "title",
        "content",
        "tool_name",
        "project",
        "scope",
        "topic_key",
        "normalized_hash",
        "revision_count",
        "duplicate_count",
        "last_seen_at",
        "pinned",
        "created_at",
        "updated_at",
        "deleted_at",
        "review_after",
        "expires_at",
        "embedding",
        "embedding_model",
        "embedding_created_at",
        "prompt_sync_id",
        "directory"}},
      {"prompts", {"id", "sync_id", "session_id", "content", "project", "created_at"}},
      {"prompt_deletions", {"sync_id", "session_id", "project", "deleted_at"}},
      {"observation_versions",
       {"id", "observation_sync_id", "revision", "title", "content", "replaced_at", "held_revision"}},
      {"observation_deletions", {"sync_id", "deleted_at"}},
      {"memory_relations",
       {"id", "sync_id", "source_id", "target_id", "relation", "reason", "evidence", "confidence", "judgment_status",
        "marked_by_actor", "marked_by_kind", "marked_by_model", "session_id", "superseded_at",
        "superseded_by_relation_id", "created_at", "updated_at"}},
      {"sync_chunks", {"target_key", "chunk_id", "imported_at"}},
      {"sync_state",
       {"target_key", "lifecycle", "last_enqueued_seq", "last_acked_seq", "last_pulled_seq", "consecutive_failures",
        "backoff_until", "lease_owner", "lease_until", "reason_code", "reason_message", "last_error", "updated_at"}},
      {"sync_mutations",
       {"seq", "target_key", "entity", "entity_key", "op", "payload", "source", "project", "occurred_at", "acked_at",
        "pushed_seq"}},
      {"sync_enrolled_projects", {"project", "enrolled_at"}},
      {"sync_project_renames", {"old_name", "new_name", "renamed_at"}},
      {"sync_deferred_mutations",
       {"sync_id", "entity", "payload", "apply_status", "retry_count", "last_error", "last_attempted_at",
        "first_seen_at"}},
      {"sync_upgrade_state",
       {"project", "stage", "repair_class", "snapshot_json", "last_error_code", "last_error_message", "findings_json",
        "applied_actions", "updated_at"}},
      {"observation_vectors", {"observation_id", "ordinal", "model", "windowing", "source_key", "vector"}},
      {"observation_stems",
       {"observation_id", "language", "title", "content", "tool_name", "type", "project", "topic_key"}},
      {"observations_fts", {"title", "content", "tool_name", "type", "project", "topic_key"}},
      {"observations_exact", {"title", "content", "tool_name", "type", "project", "topic_key"}},
      {"observations_stemmed", {"title", "content", "tool_name", "type", "project", "topic_key"}},
      {"prompts_fts", {"content", "project"}},
  };
  return kColumns;
}

TEST(SchemaGate, FreshFileHasTheWholeSchemaAtVersion29) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());

  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
  for (const auto& [table, columns] : expected_columns()) {
    EXPECT_THAT(column_names(db, table), ElementsAreArray(columns)) << table;
  }
  // No table beyond the schema's own (FTS5 shadow tables and sqlite_sequence aside).
  std::set<std::string> tables;
  for (const auto& name : rows(db,
                               "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "AND name NOT LIKE '%\\_data' ESCAPE '\\' AND name NOT LIKE '%\\_idx' ESCAPE '\\' "
                               "AND name NOT LIKE '%\\_docsize' ESCAPE '\\' AND name NOT LIKE '%\\_config' ESCAPE '\\'"
                               "AND name NOT LIKE '%\\_content' ESCAPE '\\'")) {
    tables.insert(name);
  }
  std::set<std::string> expected_tables;
  for (const auto& [table, columns] : expected_columns()) expected_tables.insert(table);
  // The pending relations' kept counts stand beside the schema, in a build that keeps them.
  const bool kept_counts = velto::testing::switch_on("VELTO_PENDING_COUNTS");
  if (kept_counts) {
    expected_tables.insert(std::string(store::pending_counts::kPairsTable));
    expected_tables.insert(std::string(store::pending_counts::kCountsTable));
  }
  // So does the index of the titles' pieces.
  const bool title_grams = velto::testing::switch_on("VELTO_TITLE_GRAMS");
  if (title_grams) expected_tables.insert(std::string(store::title_grams::kTable));
  // And the dashboard's kept figures.
  const bool dashboard = velto::testing::switch_on("VELTO_DASHBOARD_COUNTS");
  if (dashboard) {
    for (const auto name : {store::dashboard_counts::kSessionsTable, store::dashboard_counts::kTotalsTable,
                            store::dashboard_counts::kSupersededTable})
      expected_tables.insert(std::string(name));
  }
  EXPECT_EQ(tables, expected_tables);

  std::vector<std::string> indexes = {
      "idx_memrel_judged_supersedes",
      "idx_memrel_source",
      "idx_memrel_status_created",
      "idx_memrel_supersede",
      "idx_memrel_target",
      "idx_obs_created",
      "idx_obs_created_order",
      "idx_obs_dedupe",
      "idx_obs_deleted",
      "idx_obs_odd_time",
      "idx_obs_pinned",
      "idx_obs_project",
      "idx_obs_project_order",
      "idx_obs_review_due",
      "idx_obs_scope",
      "idx_obs_session",
      "idx_obs_session_activity",
      "idx_obs_session_summaries",
      "idx_obs_session_time",
      "idx_obs_sync_id",
      "idx_obs_topic",
      "idx_obs_type",
      "idx_observation_stems_language",
      "idx_observation_versions_identity",
      "idx_observation_versions_read",
      "idx_prompt_deletions_project",
      "idx_prompts_created",
      "idx_prompts_odd_time",
      "idx_prompts_project",
      "idx_prompts_session",
      "idx_prompts_sync_id",
      "idx_sad_status_seen",
      "idx_sessions_project",
      "idx_sync_mutations_lookup",
      "idx_sync_mutations_pending",
      "idx_sync_mutations_project",
      "idx_sync_mutations_pushed",
      "idx_sync_mutations_target_seq",
      "idx_sync_upgrade_state_stage",
      std::string(store::pending_counts::kOrderIndex),
  };
  if (dashboard)
    indexes.insert(indexes.end(), store::dashboard_counts::kIndexes.begin(), store::dashboard_counts::kIndexes.end());
  std::sort(indexes.begin(), indexes.end());
  // The speed indexes come only in a build with them.
  std::erase_if(indexes, [&](const std::string& name) {
    return (name == "idx_obs_session_summaries" && !velto::testing::switch_on("VELTO_SESSION_SUMMARY_INDEX")) ||
           (name == "idx_obs_session_time" && !velto::testing::switch_on("VELTO_SESSION_TIME_INDEX")) ||
           ((name == "idx_obs_odd_time" || name == "idx_prompts_odd_time") &&
            !velto::testing::switch_on("VELTO_ODD_TIME_INDEXES")) ||
           (name == store::pending_counts::kOrderIndex && !kept_counts) ||
           (name == store::schema::kJudgedSupersedesIndex && !velto::testing::switch_on("VELTO_SUPERSEDES_INDEX"));
  });
  EXPECT_THAT(rows(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              ElementsAreArray(indexes));
  EXPECT_EQ(scalar_int(db,
                       "SELECT \"unique\" FROM pragma_index_list('observation_versions') "
                       "WHERE name = 'idx_observation_versions_identity'"),
            1);
  EXPECT_EQ(scalar_int(db, "SELECT partial FROM pragma_index_list('observations') WHERE name = 'idx_obs_pinned'"), 1);
  EXPECT_EQ(scalar_int(db, "SELECT partial FROM pragma_index_list('observations') WHERE name = 'idx_obs_review_due'"),
            1);
  if (velto::testing::switch_on("VELTO_SESSION_SUMMARY_INDEX")) {
    EXPECT_EQ(scalar_int(db,
                         "SELECT partial FROM pragma_index_list('observations') WHERE name = "
                         "'idx_obs_session_summaries'"),
              1);
  }
  EXPECT_THAT(rows(db, "SELECT name FROM pragma_index_xinfo('idx_obs_created_order') WHERE key = 1 ORDER BY seqno"),
              ElementsAreArray({"<null>", "id"}));  // datetime(created_at) is an expression

  // Four FTS5 tables with their content tables and tokenizers.
  struct Fts {
    const char* name;
    const char* content;
    const char* tokenize;
  };
  for (const Fts& f : {Fts{"observations_fts", "content='observations'", "tokenize='porter unicode61'"},
                       Fts{"observations_exact", "content='observations'", "tokenize='unicode61'"},
                       Fts{"observations_stemmed", "content='observation_stems'", "tokenize='unicode61'"},
                       Fts{"prompts_fts", "content='prompts'", "tokenize='porter unicode61'"}}) {
    const std::string sql = scalar_text(db, "SELECT sql FROM sqlite_master WHERE name = '" + std::string(f.name) + "'");
    EXPECT_THAT(sql, HasSubstr("USING fts5(")) << f.name;
    EXPECT_THAT(sql, HasSubstr(f.content)) << f.name;
    EXPECT_THAT(sql, HasSubstr(f.tokenize)) << f.name;
  }

  std::vector<std::string> triggers(kFullTextTriggers.begin(), kFullTextTriggers.end());
  if (kept_counts)
    triggers.insert(triggers.end(), store::pending_counts::kTriggers.begin(), store::pending_counts::kTriggers.end());
  if (title_grams)
    triggers.insert(triggers.end(), store::title_grams::kTriggers.begin(), store::title_grams::kTriggers.end());
  if (dashboard)
    triggers.insert(triggers.end(), store::dashboard_counts::kTriggers.begin(),
                    store::dashboard_counts::kTriggers.end());
  std::sort(triggers.begin(), triggers.end());
  EXPECT_THAT(rows(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ElementsAreArray(triggers));

  // The only row: the cloud target.
  EXPECT_THAT(rows(db, "SELECT target_key, lifecycle FROM sync_state"), ElementsAreArray({"cloud|idle"}));
  for (const char* table :
       {"sessions", "observations", "prompts", "prompt_deletions", "observation_versions", "observation_deletions",
        "memory_relations", "sync_chunks", "sync_mutations", "sync_enrolled_projects", "sync_deferred_mutations",
        "sync_upgrade_state", "observation_vectors", "observation_stems"}) {
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  // A new file needs no backup.
  EXPECT_THAT(file_names(dir.path()), ::testing::Each(::testing::Not(HasSubstr(".pre-schema-"))));
}

TEST(SchemaGate, OpeningACurrentFileAgainChangesNothing) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  {
    Db db = open_connection(path);
    ASSERT_TRUE(gate(db, path).has_value());
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
    exec(db, "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'decision', 'T', 'Body')");
  }
  Db before = open_connection(path);
  const auto objects = schema_objects(before);
  const auto schema_version = scalar_int(before, "PRAGMA schema_version");
  const auto data = rows(before, "SELECT * FROM observations");
  const auto stems = rows(before, "SELECT * FROM observation_stems");

  Db again = open_connection(path);
  ASSERT_TRUE(gate(again, path).has_value());
  EXPECT_FALSE(again.in_transaction());
  EXPECT_EQ(scalar_int(again, "PRAGMA user_version"), 29);
  EXPECT_EQ(scalar_int(again, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(schema_objects(again), objects);
  EXPECT_EQ(rows(again, "SELECT * FROM observations"), data);
  EXPECT_EQ(rows(again, "SELECT * FROM observation_stems"), stems);
}

// A current file that lacks the speed indexes (the sessions' summaries, a session's memories by
// time: written by a build without them, or dropped) gets them at its open; a writer holding the
// file only leaves them to a later open, and the open goes through at once, its wait for writers
// kept for what its caller does next.
TEST(SchemaGate, ACurrentFileGetsTheSummariesIndexAtAnOpenThatCanWrite) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  const std::string exists =
      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_obs_session_summaries', "
      "'idx_obs_session_time')";
  {
    Db db = open_connection(path);
    ASSERT_TRUE(gate(db, path).has_value());
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
    exec(db, "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'session_summary', 'T', 'B')");
    // IF EXISTS: a build without the speed indexes never added them.
    exec(db, "DROP INDEX IF EXISTS idx_obs_session_summaries");
    exec(db, "DROP INDEX IF EXISTS idx_obs_session_time");
  }
  {
    Db holder = open_connection(path);
    exec(holder, "BEGIN IMMEDIATE");
    Db db = open_connection(path);
    ASSERT_TRUE(db.set_busy_timeout_ms(20000).has_value());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(gate(db, path).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(scalar_int(db, exists), 0);
    EXPECT_EQ(scalar_int(db, "PRAGMA busy_timeout"), 20000);
    exec(holder, "ROLLBACK");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  const bool summaries = velto::testing::switch_on("VELTO_SESSION_SUMMARY_INDEX");
  const bool times = velto::testing::switch_on("VELTO_SESSION_TIME_INDEX");
  EXPECT_EQ(scalar_int(db, exists), int{summaries} + int{times});
  if (times) {
    EXPECT_EQ(
        scalar_int(db, "SELECT count(*) FROM observations INDEXED BY idx_obs_session_time WHERE session_id = 's1'"), 1);
  }
  if (summaries) {
    EXPECT_EQ(scalar_int(db,
                         "SELECT count(*) FROM observations INDEXED BY idx_obs_session_summaries WHERE session_id "
                         "= 's1' AND type = 'session_summary'"),
              1);
  }
}

// The index of a session's memories by time keys them on datetime(created_at), which refuses a
// time that makes datetime() read the clock: it is added only beside the version's own index on
// that expression, so that a store that takes such a memory (its own indexes on it dropped) keeps
// taking it.
TEST(SchemaGate, TheSessionTimeIndexComesOnlyBesideTheIndexOnTheSameTime) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  {
    Db db = open_connection(path);
    ASSERT_TRUE(gate(db, path).has_value());
    exec(db, "DROP INDEX IF EXISTS idx_obs_session_time");
    exec(db, "DROP INDEX idx_obs_created_order");
    exec(db, "DROP INDEX idx_obs_project_order");
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_obs_session_time'"), 0);
  exec(db,
       "INSERT INTO observations (session_id, type, title, content, created_at) VALUES ('s1', 'decision', 'T', "
       "'B', 'now')");
}

// The indexes of the prompts and memories whose time is not in the store's own form come to a
// current file that lacks them at its open, and refuse no row the store takes: not a time that
// makes datetime() read the clock, not a blob.
TEST(SchemaGate, TheIndexesOfOddTimesComeAtAnOpenAndRefuseNoRow) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  {
    Db db = open_connection(path);
    ASSERT_TRUE(gate(db, path).has_value());
    exec(db, "DROP INDEX IF EXISTS idx_prompts_odd_time");
    exec(db, "DROP INDEX IF EXISTS idx_obs_odd_time");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  const bool on = velto::testing::switch_on("VELTO_ODD_TIME_INDEXES");
  EXPECT_EQ(scalar_int(db,
                       "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_prompts_odd_time', "
                       "'idx_obs_odd_time')"),
            on ? 2 : 0);
  // The memories' own indexes on datetime(created_at) refuse the clock's word; without them the
  // store takes it.
  for (const char* index : {"idx_obs_created_order", "idx_obs_project_order", "idx_obs_session_time"})
    exec(db, "DROP INDEX IF EXISTS " + std::string(index));
  exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
  for (const char* time :
       {"'now'", "CAST('2026-01-01 10:00:00' AS BLOB)", "'2026-01-01T10:00:00Z'", "'2026-01-01 10:00:00'"}) {
    exec(db,
         "INSERT INTO observations (session_id, type, title, content, created_at) VALUES ('s1', 'decision', 'T', "
         "'B', " +
             std::string(time) + ")");
    exec(db, "INSERT INTO prompts (session_id, content, created_at) VALUES ('s1', 'P', " + std::string(time) + ")");
  }
  if (on) {
    // The store's own form alone is left out.
    EXPECT_EQ(
        scalar_int(db,
                   "SELECT count(*) FROM prompts INDEXED BY idx_prompts_odd_time WHERE NOT " VELTO_STORE_FORM_TIME_SQL),
        3);
    EXPECT_EQ(scalar_int(db,
                         "SELECT count(*) FROM observations INDEXED BY idx_obs_odd_time WHERE session_id = 's1' "
                         "AND deleted_at IS NULL AND NOT " VELTO_STORE_FORM_TIME_SQL),
              3);
  }
}

// Every version a released build wrote reaches 29 with the same schema a new file gets, keeping
// its rows, after a backup named after the version found.
TEST(SchemaGate, EveryOlderVersionUpgradesTo29) {
  TempDir fresh_dir;
  const fs::path fresh_path = fresh_dir / "velto.db";
  Db fresh = open_connection(fresh_path);
  ASSERT_TRUE(gate(fresh, fresh_path).has_value());
  const auto fresh_schema = schema_objects(fresh);

  for (std::int32_t version : {1, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    const fs::path path = dir / "velto.db";
    build_at_version(path, version);
    {
      Db db = open_connection(path);
      exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
      exec(db,
           "INSERT INTO observations (session_id, type, title, content, project) "
           "VALUES ('s1', 'bugfix', 'Flaky login', 'Retry the token refresh', 'demo')");
      exec(db, "INSERT INTO prompts (session_id, content, project) VALUES ('s1', 'fix the login', 'demo')");
    }
    Db db = open_connection(path);
    auto result = gate(db, path);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
    EXPECT_THAT(difference(schema_objects(db), fresh_schema), ::testing::IsEmpty());

    // The rows came through and every index finds them.
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'login'"), 1);
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_exact WHERE observations_exact MATCH 'login'"), 1);
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observation_stems"), 1);
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM prompts_fts WHERE prompts_fts MATCH 'login'"), 1);
    // Step 27 marks the sessions of the file it upgrades; one added at 27 or later keeps what it holds.
    EXPECT_EQ(scalar_int(db, "SELECT declared FROM sessions WHERE id = 's1'"), version < 27 ? 1 : 0);

    const fs::path backup = dir / ("velto.db.pre-schema-" + std::to_string(version));
    ASSERT_TRUE(fs::exists(backup));
    Db copy = open_plain(backup);
    EXPECT_EQ(scalar_int(copy, "PRAGMA user_version"), version);
    EXPECT_EQ(scalar_int(copy, "SELECT COUNT(*) FROM observations"), 1);
  }
}

TEST(SchemaGate, OnlyTheThreeHighestBackupsAreKept) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 26);
  for (const char* name :
       {"velto.db.pre-schema-3", "velto.db.pre-schema-19", "velto.db.pre-schema-20", "velto.db.pre-schema-21",
        "velto.db.pre-schema-25", "velto.db.pre-schema-old", "velto.db.pre-schema-", "other.db.pre-schema-1"}) {
    write_file(dir / name, "");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  std::vector<std::string> backups;
  for (const auto& name : file_names(dir.path())) {
    if (name.find(".pre-schema-") != std::string::npos) backups.push_back(name);
  }
  EXPECT_THAT(backups,
              ElementsAreArray({"other.db.pre-schema-1", "velto.db.pre-schema-", "velto.db.pre-schema-21",
                                "velto.db.pre-schema-25", "velto.db.pre-schema-26", "velto.db.pre-schema-old"}));
}

// A whole copy already under the backup's name (an earlier attempt that failed after copying) is
// kept as it is, and nothing is pruned.
TEST(SchemaGate, AWholeBackupLeftByAnEarlierAttemptIsKeptAndNothingIsPruned) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 21);
  {
    Db db = open_connection(path);
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('earlier', 'demo', '/w')");
    exec(db, "VACUUM INTO '" + (dir / "velto.db.pre-schema-21").string() + "'");
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('later', 'demo', '/w')");
  }
  for (const char* name : {"velto.db.pre-schema-3", "velto.db.pre-schema-19", "velto.db.pre-schema-20"}) {
    write_file(dir / name, "");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
  Db copy = open_plain(dir / "velto.db.pre-schema-21");
  EXPECT_EQ(rows(copy, "SELECT id FROM sessions"), std::vector<std::string>{"earlier"});
  for (const char* name : {"velto.db.pre-schema-3", "velto.db.pre-schema-19", "velto.db.pre-schema-20"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

// Builds before this one copied straight into the backup's name, so a killed run of theirs left
// an empty or partial file there; such a file is no backup, and a whole copy of the store takes
// its place (and the backups are pruned, as after any new copy). Partial copies of runs that died,
// named after their process, go with their journals; one of a live process is left alone.
TEST(SchemaGate, ABackupThatIsNotAWholeCopyIsMadeAgainAndDeadRunsPartialCopiesGo) {
  struct Left {
    const char* label;
    void (*make)(const fs::path& dir, const fs::path& backup);
  };
  const Left cases[] = {
      {"an empty file", [](const fs::path&, const fs::path& backup) { write_file(backup, ""); }},
      {"not a database", [](const fs::path&, const fs::path& backup) { write_file(backup, "earlier copy"); }},
      {"a copy with the journal of its unfinished write beside it",
       [](const fs::path& dir, const fs::path& backup) {
         Db db = open_connection(dir / "velto.db");
         exec(db, "VACUUM INTO '" + backup.string() + "'");
         write_file(fs::path(backup.string() + "-journal"), std::string(512, '\0'));
       }},
      {"a copy cut short",
       [](const fs::path& dir, const fs::path& backup) {
         Db db = open_connection(dir / "velto.db");
         exec(db, "VACUUM INTO '" + backup.string() + "'");
         fs::resize_file(backup, fs::file_size(backup) / 2);
       }},
      {"a copy of another version",
       [](const fs::path& dir, const fs::path& backup) {
         Db db = open_connection(dir / "velto.db");
         exec(db, "VACUUM INTO '" + backup.string() + "'");
         Db copy = open_plain(backup);
         exec(copy, "PRAGMA user_version = 20");
       }},
  };
  for (const Left& left : cases) {
    SCOPED_TRACE(left.label);
    TempDir dir;
    const fs::path path = dir / "velto.db";
    build_at_version(path, 21);
    {
      Db db = open_connection(path);
      exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
    }
    const fs::path backup = dir / "velto.db.pre-schema-21";
    left.make(dir.path(), backup);
    for (const char* name : {"velto.db.pre-schema-3", "velto.db.pre-schema-19", "velto.db.pre-schema-20"}) {
      write_file(dir / name, "");
    }
    // No process has pid 0; the one that started this test is alive.
    const std::string alive = std::to_string(::getppid());
    for (const std::string& name :
         {std::string("velto.db.pre-schema-21.partial.0"), std::string("velto.db.pre-schema-21.partial.0-journal"),
          std::string("velto.db.pre-schema-18.partial.0"), "velto.db.pre-schema-21.partial." + alive,
          std::string("velto.db.pre-schema-21.partial.x"), std::string("other.db.pre-schema-21.partial.0")}) {
      write_file(dir / name, "partial");
    }
    Db db = open_connection(path);
    auto result = gate(db, path);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);

    Db copy = open_plain(backup);
    EXPECT_EQ(scalar_text(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar_int(copy, "PRAGMA user_version"), 21);
    EXPECT_EQ(rows(copy, "SELECT id FROM sessions"), std::vector<std::string>{"s1"});
    EXPECT_THAT(file_names(dir.path()),
                ElementsAreArray(std::vector<std::string>{
                    "other.db.pre-schema-21.partial.0", "velto.db", "velto.db-shm", "velto.db-wal", "velto.db.lock",
                    "velto.db.pre-schema-19", "velto.db.pre-schema-20", "velto.db.pre-schema-21",
                    "velto.db.pre-schema-21.partial." + alive, "velto.db.pre-schema-21.partial.x"}));
  }
}

struct Refusal {
  const char* label;
  std::int32_t version;
  const char* setup;  // run on the file before it is stamped
  StoreError::Kind kind;
  const char* message_part;
  bool backup;
};

TEST(SchemaGate, FilesThisBuildMustNotTouchAreRefusedUnchanged) {
  const Refusal cases[] = {
      {"newer build", 30, "", StoreError::Kind::SchemaTooNew,
       "this database is at schema version 30, but this build of Velto understands 29; upgrade Velto to open it",
       false},
      {"pre-release stamp", 12, "", StoreError::Kind::SchemaFromPreRelease,
       "this database is at schema version 12, from Velto's pre-release numbering, and this build understands 29",
       true},
      {"negative stamp", -1, "", StoreError::Kind::Database, "schema version -1", false},
      {"Ulvrax file", 0, "CREATE TABLE user_prompts (id INTEGER PRIMARY KEY, content TEXT);",
       StoreError::Kind::UlvraxDatabase, "this is an Ulvrax database", false},
      {"Ulvrax file stamped 29", 29, "CREATE TABLE user_prompts (id INTEGER PRIMARY KEY, content TEXT);",
       StoreError::Kind::UlvraxDatabase, "this is an Ulvrax database", false},
      {"stamped 29 without any core table", 29, "CREATE TABLE notes (id INTEGER PRIMARY KEY);",
       StoreError::Kind::Database, "lacks the table(s) observations, sessions, prompts", false},
      {"stamped 29 without prompts", 29,
       "CREATE TABLE sessions (id TEXT PRIMARY KEY); CREATE TABLE observations (id INTEGER PRIMARY KEY);",
       StoreError::Kind::Database, "lacks the table(s) prompts", false},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "velto.db";
    {
      Db plain = open_plain(path);
      exec(plain, c.setup);
      exec(plain, "PRAGMA user_version = " + std::to_string(c.version));
    }
    Db db = open_connection(path);
    const auto before = schema_objects(db);
    auto result = gate(db, path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_THAT(result.error().message(), HasSubstr(c.message_part));
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), c.version);
    EXPECT_EQ(schema_objects(db), before);
    const fs::path backup = dir / ("velto.db.pre-schema-" + std::to_string(c.version));
    EXPECT_EQ(fs::exists(backup), c.backup);
  }
}

// The failing step replaces the real one of its number; the steps before it in the same
// transaction are undone with it.
std::vector<MigrationStep> steps_with(const MigrationStep& replacement) {
  std::vector<MigrationStep> steps(migration_steps().begin(), migration_steps().end());
  for (auto& s : steps) {
    if (s.version == replacement.version) s = replacement;
  }
  return steps;
}

TEST(SchemaGate, AFailingStepRollsTheWholeUpgradeBack) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 18);
  const MigrationStep failing{24,
                              "-- Several vectors per memory: one for each window of its text.\n"
                              "DROP TABLE IF EXISTS observation_vectors;\n"
                              "SELECT no_such_function();\n"};
  Db db = open_connection(path);
  const auto before = schema_objects(db);
  auto result = run_gate_pass(db, path, steps_with(failing));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StoreError::Kind::Database);
  EXPECT_THAT(result.error().message(), HasSubstr("no such function"));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 18);
  EXPECT_EQ(schema_objects(db), before);  // nothing of steps 19 to 23 either
  EXPECT_TRUE(fs::exists(dir / "velto.db.pre-schema-18"));

  // A later open with the real steps succeeds from the same state.
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
}

std::expected<void, StoreError> failing_routine(Db&) { return std::unexpected(StoreError::database("disk on fire")); }

TEST(SchemaGate, AFailingRoutineStepIsLoggedWithItsTitle) {
  struct Case {
    const char* text;
    const char* logged;
  };
  for (const Case& c : {Case{"-- The directory a memory was written from.\n-- more words\n",
                             "error The directory a memory was written from. migration=26 error=database error: "
                             "disk on fire"},
                        Case{"", "error migration failed migration=26 error=database error: disk on fire"}}) {
    TempDir dir;
    const fs::path path = dir / "velto.db";
    build_at_version(path, 25);
    Db db = open_connection(path);
    CapturedLog log;
    auto result = run_gate_pass(db, path, steps_with(MigrationStep{26, c.text, &failing_routine}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "database error: disk on fire");
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 25);
    const auto lines = log.lines();
    EXPECT_THAT(lines, ::testing::Contains(std::string(c.logged)));
  }
}

TEST(SchemaGate, AFailingSqlStepIsNotLogged) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 24);
  Db db = open_connection(path);
  CapturedLog log;
  auto result =
      run_gate_pass(db, path, steps_with(MigrationStep{25, "-- Hard-delete tombstones for memories.\nBOGUS;"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(log.lines(), ::testing::Not(::testing::Contains(HasSubstr("migration="))));
}

TEST(SchemaGate, AWriterHoldingTheLockMakesThePassBusy) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 26);
  Db holder = open_connection(path);
  exec(holder, "BEGIN IMMEDIATE");
  Db db = open_connection(path);
  ASSERT_TRUE(db.set_busy_timeout_ms(50).has_value());
  auto result = gate(db, path);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_store_busy(result.error()));
  EXPECT_EQ(result.error().code(), "store_busy");
  exec(holder, "ROLLBACK");
  // The retry the open makes then finds the backup in place and upgrades.
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
}

// The same race at close range: eight connections released together open a copy of a store at
// version 26, many times over. Each lock of the upgrade lock opens the file anew, so threads
// contend for it as processes do.
TEST(SchemaGate, ConnectionsOpeningAnOldStoreTogetherBackItUpAndUpgradeItOnce) {
  constexpr int kOpeners = 8;
  constexpr int kRounds = 20;
  TempDir templates;
  const fs::path at_26 = templates / "at-26.db";
  build_at_version(at_26, 26);
  {
    Db db = open_connection(at_26);
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const fs::path path = dir / "velto.db";
    fs::copy_file(at_26, path);
    std::vector<std::string> failures(kOpeners);
    std::latch start(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        StoreOptions options;
        options.database_path = path;
        options.model_dir = std::nullopt;
        options.open_retry_first_pause = std::chrono::milliseconds(1);
        options.open_retry_max_pause = std::chrono::milliseconds(5);
        start.arrive_and_wait();
        auto opened = search::open_store(std::move(options));
        if (!opened) failures[i] = opened.error().message();
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(failures[i], "") << "opener " << i;
    Db db = open_connection(path);
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
    EXPECT_EQ(scalar_int(db, "SELECT declared FROM sessions WHERE id = 's1'"), 1);
    std::vector<std::string> backups;
    for (const auto& name : file_names(dir.path())) {
      if (name.find(".pre-schema-") != std::string::npos) backups.push_back(name);
    }
    ASSERT_EQ(backups, std::vector<std::string>{"velto.db.pre-schema-26"});
    Db copy = open_plain(dir / backups.front());
    EXPECT_EQ(scalar_text(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar_int(copy, "PRAGMA user_version"), 26);
    EXPECT_EQ(scalar_int(copy, "SELECT COUNT(*) FROM sessions"), 1);
  }
}

// Eight `velto save` processes start at once on a copy of an old store: one of them backs it up
// and upgrades it, the others wait for it and then find it current, and every save lands.
TEST(SchemaGate, EightProcessesOpeningAnOldStoreAtOnceUpgradeItOnce) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 2;
  TempDir templates;
  const fs::path at_26 = templates / "at-26.db";
  build_at_version(at_26, 26);
  {
    Db db = open_connection(at_26);
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
    exec(db,
         "INSERT INTO observations (session_id, type, title, content, project) "
         "VALUES ('s1', 'bugfix', 'Flaky login', 'Retry the token refresh', 'demo')");
  }
  // Unversioned and in rollback-journal mode, as stores were before versioning.
  const fs::path legacy = templates / "legacy.db";
  {
    Db plain = open_plain(legacy);
    exec(plain, R"sql(
CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT NOT NULL, directory TEXT NOT NULL,
                       started_at TEXT NOT NULL DEFAULT (datetime('now')), ended_at TEXT, summary TEXT);
CREATE TABLE observations (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, type TEXT NOT NULL,
                           title TEXT NOT NULL, content TEXT NOT NULL, tool_name TEXT, project TEXT,
                           created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w');
INSERT INTO observations (session_id, type, title, content, project)
  VALUES ('s1', 'bugfix', 'Flaky login', 'Retry the token refresh', 'demo');
)sql");
  }

  struct OldStore {
    const char* label;
    fs::path source;
    std::vector<std::string> backups;
  };
  const OldStore stores[] = {{"schema 26", at_26, {"velto.db.pre-schema-26"}}, {"unversioned", legacy, {}}};
  for (const OldStore& old : stores) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(old.label) + ", round " + std::to_string(round));
      velto::testing::CliSandbox box;
      fs::create_directories(box.data());
      fs::copy_file(old.source, box.database());

      std::vector<velto::testing::VeltoRun> runs(kProcesses);
      std::vector<std::thread> threads;
      for (int i = 0; i < kProcesses; ++i) {
        threads.emplace_back([&, i] {
          runs[i] = box.run({"save", "Save " + std::to_string(i), "Body of save " + std::to_string(i)});
        });
      }
      for (std::thread& t : threads) t.join();
      for (int i = 0; i < kProcesses; ++i) ASSERT_EQ(runs[i].status, 0) << "process " << i << ": " << runs[i].err;

      Db db = open_connection(box.database());
      EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations WHERE title LIKE 'Save %'"), kProcesses);
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations WHERE title = 'Flaky login'"), 1);
      std::vector<std::string> backups;
      for (const auto& name : file_names(box.data())) {
        if (name.find(".pre-schema-") != std::string::npos) backups.push_back(name);
      }
      EXPECT_EQ(backups, old.backups);
      for (const std::string& name : backups) {
        Db copy = open_plain(box.data() / name);
        EXPECT_EQ(scalar_text(copy, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(scalar_int(copy, "PRAGMA user_version"), 26);
        EXPECT_EQ(scalar_int(copy, "SELECT COUNT(*) FROM observations"), 1);
      }
    }
  }
}

// The files beside a store whose names say they belong to its backups, partial copies and their
// journals included.
using velto::testing::report_of;

std::vector<std::string> backup_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& name : file_names(dir)) {
    if (name.starts_with("velto.db.pre-schema-")) names.push_back(name);
  }
  return names;
}

// `velto stats` upgrades a store at version 26 that holds enough memories for its copy to take a
// while, and is killed with SIGKILL at a random moment of it, in twenty sandboxes at once. Each
// time the backup is either absent or a whole copy that restores every memory, and the next run
// clears what the killed one left, backs the store up and upgrades it.
TEST(SchemaGate, AnUpgradeKilledAtAnyMomentLeavesItsBackupWholeOrAbsent) {
  constexpr int kRounds = 20;
  constexpr int kMemories = 1000;
  TempDir templates;
  const fs::path at_26 = templates / "at-26.db";
  build_at_version(at_26, 26);
  {
    Db db = open_connection(at_26);
    exec(db, "BEGIN");
    exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
    exec(db, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO observations (session_id, type, title, content, project) "
                         "SELECT 's1', 'decision', 'Memory ' || i, 'Body ' || i || ' ' || hex(randomblob(400)), "
                         "'demo' FROM n",
                         kMemories));
    exec(db, "COMMIT");
  }

  auto start_stats = [](const velto::testing::CliSandbox& box) {
    velto::testing::RunOptions options;
    options.env = {{"HOME", box.home().string()}};
    options.cwd = box.work();
    return std::make_unique<velto::testing::VeltoChild>(
        std::vector<std::string>{"--data-dir", box.data().string(), "stats"}, options);
  };
  auto reset = [&](const velto::testing::CliSandbox& box) {
    fs::remove_all(box.data());
    fs::create_directories(box.data());
    fs::copy_file(at_26, box.database());
  };

  // Each round first times a whole run, then draws its kill from within the time of the last run
  // it saw. A run that still ended before its kill proves nothing and is run again, its kill drawn
  // within the time that very run took, so that every round ends with a kill inside a run however
  // fast the machine is and however its load changes as the other rounds end.
  constexpr int kAttempts = 25;
  std::random_device seed;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRounds; ++i) {
    threads.emplace_back([&, i, picks = std::mt19937(seed())]() mutable {
      velto::testing::CliSandbox box;
      reset(box);
      const auto whole = velto::testing::time_of([&] { EXPECT_EQ(start_stats(box)->wait(), 0); });
      auto span = std::chrono::duration_cast<std::chrono::milliseconds>(whole);
      bool killed = false;
      for (int attempt = 0; attempt < kAttempts && !killed; ++attempt) {
        reset(box);
        const auto delay =
            std::chrono::milliseconds(std::uniform_int_distribution<long>(0, std::max<long>(span.count(), 1))(picks));
        int status = -1;
        const auto took = velto::testing::time_of([&] {
          auto child = start_stats(box);
          std::this_thread::sleep_for(delay);
          child->signal(SIGKILL);
          status = child->wait();
        });
        SCOPED_TRACE(fmt::format("round {}, attempt {}: killed after {} ms of a run of about {} ms (exit {})", i,
                                 attempt, delay.count(), span.count(), status));
        killed = status == 128 + SIGKILL;
        if (!killed) {
          EXPECT_EQ(status, 0);
          span = std::chrono::duration_cast<std::chrono::milliseconds>(took);
        }
        const fs::path backup = box.data() / "velto.db.pre-schema-26";
        if (fs::exists(backup)) {
          Db copy = open_plain(backup);
          EXPECT_EQ(scalar_text(copy, "PRAGMA quick_check"), "ok");
          EXPECT_EQ(scalar_int(copy, "PRAGMA user_version"), 26);
          EXPECT_EQ(scalar_int(copy, "SELECT COUNT(*) FROM observations"), kMemories);
        }

        auto next = box.run({"stats"});
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(report_of(next)["total_observations"], kMemories);
        EXPECT_EQ(backup_files(box.data()), std::vector<std::string>{"velto.db.pre-schema-26"});
        Db copy = open_plain(backup);
        EXPECT_EQ(scalar_text(copy, "PRAGMA quick_check"), "ok");
        EXPECT_EQ(scalar_int(copy, "SELECT COUNT(*) FROM observations"), kMemories);
      }
      EXPECT_TRUE(killed) << "round " << i << ": no run of " << kAttempts << " was still going at its kill";
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace schema_gate_test
}  // namespace velto::store::schema::fixture

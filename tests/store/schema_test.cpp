// Schema helpers: table and trigger lookups, index counts and rebuilds, backups, the version line.

#include "store/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/schema_fixture.hpp"

namespace velto::store::schema::fixture {
namespace schema_test {

using settings::Language;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fixture gives its tests a fully migrated file with one session, one memory and one prompt,
// so every full-text index starts with a single document. Tests then drop or change parts of it
// with SQL and check that the helpers report the gap or close it. Two helpers do the repairs:
// trigger_sql returns the text a dropped trigger can be recreated from, and rebuild_fts_index
// brings stems and indexes back in line with the memories. Cases that need an older schema or a
// connection without the SQL functions are plain tests with a file of their own.
class SchemaHelpers : public ::testing::Test {
 protected:
  // The gate must succeed before the inserts, since it creates the tables and the triggers that
  // carry the new rows into the indexes. A fatal failure here keeps the test body from running.
  void SetUp() override {
    path_ = dir_ / "velto.db";
    db_ = open_connection(path_, Language::Es);
    ASSERT_TRUE(gate(db_, path_).has_value());
    exec(db_,
         "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w');"
         "INSERT INTO observations (session_id, type, title, content, project) "
         "VALUES ('s1', 'bugfix', 'Token refresh', 'Retry the login', 'demo');"
         "INSERT INTO prompts (session_id, content, project) VALUES ('s1', 'fix login', 'demo')");
  }

  // Members are destroyed in reverse order, so db_ goes before the directory that holds its file.
  // Keep dir_ first.
  TempDir dir_;
  fs::path path_;
  Db db_;
};

TEST_F(SchemaHelpers, TableExistsAndTheVersion) {
  for (const char* name : {"observations", "observations_fts", "prompts_fts", "sync_state"}) {
    EXPECT_EQ(table_exists(db_, name), true) << name;
  }
  // Being in the schema isn't enough: obs_fts_insert is there, but as a trigger. The last name
  // contains a quote; pasted unescaped into the query, its OR '1'='1' would make the answer true.
  for (const char* name : {"user_prompts", "idx_obs_type", "obs_fts_insert", "observations' OR '1'='1"}) {
    EXPECT_EQ(table_exists(db_, name), false) << name;
  }
  EXPECT_EQ(read_user_version(db_), 29);
  // The stored version is a signed number, and a negative one is returned as it is, not treated as
  // an error.
  exec(db_, "PRAGMA user_version = -5");
  EXPECT_EQ(read_user_version(db_), -5);
}

TEST_F(SchemaHelpers, TableColumnsGivesNamesAndKeyPositions) {
  auto chunks = table_columns(db_, SchemaTable::SyncChunks);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].name, "target_key");
  // Positions count from 1 within the primary key, and 0 means the column isn't part of it. Here
  // target_key and chunk_id form a combined key in that order.
  EXPECT_EQ((*chunks)[0].primary_key_position, 1);
  EXPECT_EQ((*chunks)[1].name, "chunk_id");
  EXPECT_EQ((*chunks)[1].primary_key_position, 2);
  EXPECT_EQ((*chunks)[2].primary_key_position, 0);

  // A table that isn't there gives an empty list, not an error, so callers can't take success as
  // proof that the table exists.
  exec(db_, "DROP TABLE sync_upgrade_state");
  auto none = table_columns(db_, SchemaTable::SyncUpgradeState);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(SchemaHelpers, FtsRowCountCountsDocumentsAndFailsForAMissingIndex) {
  EXPECT_EQ(fts_row_count(db_, FtsIndex::ObservationsFts), 1);
  EXPECT_EQ(fts_row_count(db_, FtsIndex::ObservationsExact), 1);
  EXPECT_EQ(fts_row_count(db_, FtsIndex::ObservationsStemmed), 1);
  EXPECT_EQ(fts_row_count(db_, FtsIndex::PromptsFts), 1);
  // Unlike table_columns, counting in a missing index is an error, so a lost index can't pass for
  // an empty one.
  exec(db_, "DROP TABLE observations_exact");
  auto missing = fts_row_count(db_, FtsIndex::ObservationsExact);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "store_error");
}

TEST(SchemaTriggerSql, FindsTheNewestDefinition) {
  struct Case {
    const char* name;
    const char* begins;
    const char* holds;
  };
  const Case cases[] = {
      {"obs_fts_update", "CREATE TRIGGER obs_fts_update AFTER UPDATE ON observations BEGIN", "observations_fts"},
      {"prompt_fts_insert", "CREATE TRIGGER prompt_fts_insert AFTER INSERT ON prompts BEGIN", "prompts_fts"},
      {"obs_exact_delete", "CREATE TRIGGER obs_exact_delete AFTER DELETE ON observations BEGIN", "'delete'"},
      // Step 23's form, not the language-of-the-connection form of steps 21 and 22.
      {"obs_stems_update", "CREATE TRIGGER obs_stems_update AFTER UPDATE OF title, content, topic_key ON observations",
       "velto_memory_language(new.title, new.content)"},
      {"obs_stems_insert", "CREATE TRIGGER obs_stems_insert AFTER INSERT ON observations BEGIN",
       "velto_memory_language(new.title, new.content)"},
      {"obs_stems_identifiers", "CREATE TRIGGER obs_stems_identifiers AFTER UPDATE OF tool_name, type, project",
       "UPDATE observation_stems SET tool_name = new.tool_name"},
      {"stems_fts_update", "CREATE TRIGGER stems_fts_update AFTER UPDATE ON observation_stems BEGIN",
       "observations_stemmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = trigger_sql(c.name);
    ASSERT_TRUE(text.has_value());
    EXPECT_THAT(*text, StartsWith(c.begins));
    EXPECT_THAT(*text, HasSubstr(c.holds));
    EXPECT_TRUE(text->ends_with("\nEND;"));
    // The closing "\nEND;" is five characters long, so its first occurrence must start five before
    // the end.
    EXPECT_EQ(text->find("\nEND;"), text->size() - 5);  // one trigger, not the rest of the script
  }
  // IS NOT also compares NULLs, where <> would give NULL and the trigger wouldn't fire.
  EXPECT_THAT(*trigger_sql("obs_stems_update"), HasSubstr("WHEN new.title IS NOT old.title"));
  EXPECT_THAT(*trigger_sql("obs_stems_update"), ::testing::Not(HasSubstr("velto_stem_language")));
  // A name has to match in full: the prefix "obs_fts" finds nothing although longer names begin
  // with it, and neither does a real name with more text after it.
  for (const char* unknown : {"obs_fts", "nope", "", "obs_fts_insert; DROP TABLE observations"}) {
    EXPECT_FALSE(trigger_sql(unknown).has_value()) << unknown;
  }
}

TEST_F(SchemaHelpers, MissingTriggersAreFoundAndRestoredFromTheirText) {
  auto none = missing_triggers(db_);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());

  exec(db_, "DROP TRIGGER obs_stems_update; DROP TRIGGER obs_fts_insert; DROP TRIGGER prompt_fts_update");
  auto missing = missing_triggers(db_);
  ASSERT_TRUE(missing.has_value());
  // The names come back in a fixed order, not in the order they were dropped.
  EXPECT_THAT(*missing, ElementsAre("obs_fts_insert", "obs_stems_update", "prompt_fts_update"));

  const auto before = schema_objects(db_);
  // IF EXISTS is needed because three of these triggers were already dropped above.
  for (std::string_view name : kFullTextTriggers) exec(db_, "DROP TRIGGER IF EXISTS " + std::string(name));
  for (std::string_view name : kFullTextTriggers) {
    auto text = trigger_sql(name);
    ASSERT_TRUE(text.has_value()) << name;
    exec(db_, *text);
  }
  EXPECT_THAT(*missing_triggers(db_), IsEmpty());
  // The restored texts are the ones a migrated file carries.
  Db fresh_copy_db = open_connection(dir_ / "other.db");
  ASSERT_TRUE(gate(fresh_copy_db, dir_ / "other.db").has_value());
  EXPECT_THAT(
      difference(rows(db_, "SELECT name || ':' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY 1"),
                 rows(fresh_copy_db, "SELECT name || ':' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY 1")),
      IsEmpty());
}

// With the three update triggers gone, the new title reaches the memory but not the indexes.
// Foreign keys are switched off just long enough to insert stem row 999, which belongs to no
// memory.
TEST_F(SchemaHelpers, RebuildBringsStemsAndIndexesBackInLine) {
  // Changes made while the triggers were away are invisible to the indexes.
  exec(db_,
       "DROP TRIGGER obs_fts_update; DROP TRIGGER obs_exact_update; DROP TRIGGER obs_stems_update;"
       "UPDATE observations SET title = 'Cookie expiry';"
       "UPDATE observation_stems SET language = 'pt', project = 'stale';"
       "PRAGMA foreign_keys = OFF;"
       "INSERT INTO observation_stems (observation_id, language) VALUES (999, 'es');"
       "PRAGMA foreign_keys = ON;");
  auto result = rebuild_fts_index(db_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'cookie'"), 1);
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM observations_exact WHERE observations_exact MATCH 'token'"), 0);
  // The orphan goes; the row keeps the language it was stemmed in and gets fresh stems.
  EXPECT_THAT(rows(db_, "SELECT observation_id, language, title, project FROM observation_stems"),
              ElementsAre("1|pt|cooki expiry|demo"));
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM observations_stemmed WHERE observations_stemmed MATCH 'cooki'"), 1);
  // One document, not two: the orphan has left the index as well as the stem table.
  EXPECT_EQ(*fts_row_count(db_, FtsIndex::ObservationsStemmed), 1);
}

TEST_F(SchemaHelpers, RebuildStemsAMemoryThatHasNoStemRowInItsDetectedLanguage) {
  exec(db_, "DELETE FROM observation_stems");
  // A second connection to the same file does the rebuild, and db_ reads the result. With no stem
  // row to keep a language from, one is chosen anew; for this short text it comes out as the
  // rebuilding connection's Ca, not the fixture's Es.
  Db catalan = open_connection(path_, Language::Ca);
  ASSERT_TRUE(rebuild_fts_index(catalan).has_value());
  EXPECT_THAT(rows(db_, "SELECT language, title FROM observation_stems"), ElementsAre("ca|tok refresh"));
}

TEST(SchemaRebuild, BeforeTheStemTableOnlyExistingIndexesAreRebuilt) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  // Step 21 creates the stem table, so at 20 there are no stems to refresh and the rebuild
  // succeeds even without the functions.
  build_at_version(path, 20);
  Db db = open_connection(path, /*with_functions=*/false);
  ASSERT_FALSE(*table_exists(db, "observation_stems"));
  auto result = rebuild_fts_index(db);
  EXPECT_TRUE(result.has_value()) << result.error().message();
}

TEST(SchemaRebuild, AStemRefreshWithoutTheFunctionsFails) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 27);
  Db db = open_connection(path, /*with_functions=*/false);
  // No memory is inserted: with the stem table present, the missing functions fail the rebuild
  // even when there is nothing to stem.
  exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w')");
  auto result = rebuild_fts_index(db);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("no such function"));
}

TEST(SchemaBackups, NamesAndTheirVersions) {
  EXPECT_EQ(backup_path("/data/velto.db", 21), fs::path("/data/velto.db.pre-schema-21"));
  // A path without a file name falls back to velto.db inside that directory.
  EXPECT_EQ(backup_path("/data/", 3), fs::path("/data/velto.db.pre-schema-3"));

  TempDir dir;
  // What follows the prefix must be one whole signed number that fits in 32 bits. "+7" and "-3"
  // pass and 2147483647 is the largest accepted; one more is left out, as are an empty ending, a
  // leading blank and a "-wal" tail.
  for (const char* name :
       {"velto.db.pre-schema-21", "velto.db.pre-schema-+7", "velto.db.pre-schema--3", "velto.db.pre-schema-2147483647",
        "velto.db.pre-schema-2147483648", "velto.db.pre-schema-", "velto.db.pre-schema-old",
        "velto.db.pre-schema-21-wal", "velto.db.pre-schema- 4", "other.db.pre-schema-5"}) {
    write_file(dir / name, "");
  }
  std::vector<std::string> found;
  for (const SchemaBackup& b : list_schema_backups(dir.path(), "velto.db.pre-schema-")) {
    found.push_back(b.path.filename().string() + "=" + std::to_string(b.version));
  }
  // Directory listings come in no set order, so the names are sorted first. The long number
  // precedes 21 because '4' sorts before '='.
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ElementsAre("velto.db.pre-schema-+7=7", "velto.db.pre-schema--3=-3",
                                 "velto.db.pre-schema-2147483647=2147483647", "velto.db.pre-schema-21=21"));
  // A missing directory counts as having no backups and raises no error.
  EXPECT_THAT(list_schema_backups(dir / "missing", "velto.db.pre-schema-"), IsEmpty());
}

TEST(SchemaVersionText, NamesPackageCommitAndSchema) {
  const std::string& text = version_text();
  ASSERT_TRUE(text.starts_with("0.5.0 (") && text.ends_with(", schema 29)")) << text;
  // The opening "0.5.0 (" takes 7 characters and ", schema 29)" takes 12. A text with a 7-digit
  // commit is 26 long, so 26 - 7 - 12 leaves 7. The assertion above must hold first, or the
  // subtraction could wrap around.
  const std::string commit = text.substr(7, text.size() - 7 - 12);
  const bool hex7 = commit.size() == 7 && commit.find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_TRUE(hex7 || commit == "unknown") << commit;
  // Both calls return the same string object, so a reference to it stays usable after later calls.
  EXPECT_EQ(&version_text(), &version_text());
}

TEST(SchemaPlanner, OptimizeNeverFailsItsCaller) {
  TempDir dir;
  Db db = open_connection(dir / "velto.db");
  optimize_query_planner(db);
  // The second call happens inside an open transaction with an uncommitted table. COMMIT needs
  // that transaction still open, so the call must not end it.
  exec(db, "BEGIN; CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  optimize_query_planner(db);
  exec(db, "COMMIT");
}

}  // namespace schema_test
}  // namespace velto::store::schema::fixture

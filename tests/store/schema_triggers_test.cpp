// The 15 triggers keep the four full-text indexes and the stem table in step with their tables,
// and the core tables enforce their keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/schema_fixture.hpp"

namespace velto::store::schema::fixture {
namespace schema_triggers_test {

using settings::Language;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test gets a temporary directory and a database file of its own, holding one session, 's1'.
// Rows written through db_ are stemmed in Spanish; tests that need another language, or no SQL
// functions at all, open a second connection on path_ and compare what the two leave in the file.
class SchemaTriggers : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "velto.db";
    db_ = open_connection(path_, Language::Es);
    // No test here creates a table, so a failed gate has to stop the test before the first insert.
    ASSERT_TRUE(gate(db_, path_).has_value());
    // Memories and prompts refer to a session by key, and foreign keys are enforced, so this row
    // must exist before any of them is inserted.
    exec(db_, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
  }

  std::int64_t insert_memory(const std::string& title, const std::string& content, const char* topic_key = nullptr) {
    return insert_memory(db_, title, content, topic_key);
  }
  // The connection passed in decides the stem language, as the triggers run on the connection that
  // executes the insert. Type, tool name and project are fixed, which is why the expected stem
  // rows carry "editor|decision|demo". A null topic_key is bound as SQL NULL, not as empty text.
  std::int64_t insert_memory(Db& db, const std::string& title, const std::string& content, const char* topic_key) {
    auto stmt =
        Stmt::prepare(db,
                      "INSERT INTO observations (session_id, type, title, content, tool_name, project, topic_key) "
                      "VALUES ('s1', 'decision', ?1, ?2, 'editor', 'demo', ?3)");
    EXPECT_TRUE(stmt.has_value());
    (void)stmt->bind(1, title);
    (void)stmt->bind(2, content);
    (void)stmt->bind(3, topic_key ? std::optional<std::string_view>(topic_key) : std::nullopt);
    // SQLite keeps the last rowid per connection, so the id below must be read from the same db
    // that ran this insert.
    auto r = stmt->run();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return db.last_insert_rowid();
  }

  // The index name is joined into the text because SQLite binds values, not table names. With the
  // table itself on the left of MATCH, the query searches its columns together, unless it names
  // one, as "project:billing" does.
  std::int64_t matches(const char* index, const std::string& query) {
    auto stmt = Stmt::prepare(db_, std::string("SELECT COUNT(*) FROM ") + index + " WHERE " + index + " MATCH ?1");
    EXPECT_TRUE(stmt.has_value());
    (void)stmt->bind(1, query);
    // COUNT(*) yields a row even when nothing matches, so a missing row here means the query
    // failed rather than found nothing.
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << (row ? "" : row.error().message);
    return stmt->column_int64(0);
  }

  std::string stem_row(std::int64_t id) {
    auto r = rows(db_,
                  "SELECT language, title, content, tool_name, type, project, topic_key FROM observation_stems "
                  "WHERE observation_id = " +
                      std::to_string(id));
    return r.empty() ? "<none>" : r.front();
  }

  // Members are destroyed in reverse order, so db_ closes before the directory under it is
  // removed.
  TempDir dir_;
  fs::path path_;
  Db db_;
};

// One insert is searched through three indexes that treat words differently: the first reduces
// both text and query to an English stem, the second compares whole words, the third holds the
// stems of the row's language.
TEST_F(SchemaTriggers, AnInsertFeedsAllThreeMemoryIndexesAndTheStemRow) {
  const auto id = insert_memory("Token Refresh", "Retry the login");
  EXPECT_EQ(matches("observations_fts", "refreshing"), 1);  // Porter
  EXPECT_EQ(matches("observations_exact", "refresh"), 1);
  EXPECT_EQ(matches("observations_exact", "refreshing"), 0);
  EXPECT_EQ(matches("observations_stemmed", "tok"), 1);  // the Spanish stem of "token"
  // The stemmed index leaves the query as it is: "token" finds nothing because the stored word is
  // "tok". A search has to stem its words before it asks this index.
  EXPECT_EQ(matches("observations_stemmed", "token"), 0);
  // A NULL topic key stems to the empty text; identifiers are copied as written.
  EXPECT_EQ(stem_row(id), "es|tok refresh|retry the login|editor|decision|demo|");
  // No prompt was inserted, so the prompt index must stay at 0 while the three memory indexes hold
  // one row apiece.
  for (FtsIndex index : kFullTextIndexes) {
    auto count = fts_row_count(db_, index);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, index == FtsIndex::PromptsFts ? 0 : 1) << fts_index_name(index);
  }
}

TEST_F(SchemaTriggers, ALanguageWithoutAStemmerIsRecordedWithEmptyStems) {
  Db galician = open_connection(path_, Language::Gl);
  const auto id = insert_memory(galician, "Título", "Corpo", "auth/login");
  // Title, content and topic key come out empty although 'auth/login' was given, since the topic
  // key is stemmed text too. The row still exists and names its language, and the copied
  // identifiers are unaffected.
  EXPECT_EQ(stem_row(id), "gl|||editor|decision|demo|");
}

// The assignment is pasted after SET as it stands, so it must be valid SQL for the observations
// table.
struct UpdateCase {
  const char* label;
  const char* assignment;
  bool restems;  // the row takes the language chosen at update time
};

TEST_F(SchemaTriggers, OnlyARealTextChangeRestemsTheRow) {
  // SQLite's UPDATE OF triggers fire when a column is named in SET, even if its value stays the
  // same. The "to its own value" cases therefore need a comparison of old and new text, not just a
  // column list.
  const UpdateCase cases[] = {
      {"pinned only", "pinned = 1", false},
      {"review clock only", "review_after = '2030-01-01 00:00:00'", false},
      {"title to its own value", "title = title", false},
      {"every text column to its own value", "title = title, content = content, topic_key = topic_key", false},
      {"soft delete", "deleted_at = datetime('now')", false},
      {"new title", "title = 'Session Cookie'", true},
      {"new body", "content = 'Other body'", true},
      {"topic key set", "topic_key = 'auth/session'", true},
  };
  // Rows are written in Spanish and updated from a connection that would stem in Portuguese.
  Db portuguese = open_connection(path_, Language::Pt);
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh row for each case starts in Spanish again. With one shared row, the first restemming
    // case would leave it at "pt" and the later ones would pass even if their trigger did nothing.
    const auto id = insert_memory("Token Refresh", "Retry the login");
    exec(portuguese, std::string("UPDATE observations SET ") + c.assignment + " WHERE id = " + std::to_string(id));
    const std::string language =
        scalar_text(db_, "SELECT language FROM observation_stems WHERE observation_id = " + std::to_string(id));
    // The recorded language shows whether the row was restemmed: "pt" can only come from the
    // updating connection, "es" only from the insert.
    EXPECT_EQ(language, c.restems ? "pt" : "es");
    // The stems always match the row's current text in its recorded language.
    EXPECT_EQ(scalar_int(db_,
                         "SELECT COUNT(*) FROM observation_stems s JOIN observations o ON o.id = s.observation_id "
                         "WHERE o.id = " +
                             std::to_string(id) +
                             " AND s.title = velto_stem(o.title, s.language)"
                             " AND s.content = velto_stem(o.content, s.language)"
                             " AND s.topic_key = velto_stem(o.topic_key, s.language)"),
              1);
  }
}

// Copied identifiers must follow the row without touching the language. Had the update written
// "pt" beside the Spanish stems, the row would name a language its stems are not in.
TEST_F(SchemaTriggers, AProjectChangeAloneKeepsTheStemsAndLanguage) {
  const auto id = insert_memory("Token Refresh", "Retry the login");
  Db portuguese = open_connection(path_, Language::Pt);
  exec(portuguese, "UPDATE observations SET project = 'billing', type = 'bugfix', tool_name = 'shell' WHERE id = " +
                       std::to_string(id));
  EXPECT_EQ(stem_row(id), "es|tok refresh|retry the login|shell|bugfix|billing|");
  // The new project must be found and the old one gone, so the index entry has to be replaced
  // rather than added to.
  EXPECT_EQ(matches("observations_stemmed", "project:billing"), 1);
  EXPECT_EQ(matches("observations_stemmed", "project:demo"), 0);
  EXPECT_EQ(matches("observations_fts", "project:billing"), 1);
  EXPECT_EQ(matches("observations_exact", "project:demo"), 0);
}

TEST_F(SchemaTriggers, AHardDeleteRemovesEveryIndexRowTheStemRowAndTheVectors) {
  const auto id = insert_memory("Token Refresh", "Retry the login");
  // A second memory shows that the delete takes only what belongs to the first one.
  const auto other = insert_memory("Other", "Stays");
  // Two vector rows for one memory, ordinals 0 and 1, one of 1024 zero bytes and one empty; both
  // must go with the memory.
  exec(db_, "INSERT INTO observation_vectors (observation_id, ordinal, model, windowing, source_key, vector) VALUES (" +
                std::to_string(id) + ", 0, 'm', 'w', 'k', zeroblob(1024)), (" + std::to_string(id) +
                ", 1, 'm', 'w', 'k', x'')");
  // Only the observations row is deleted by hand; the index entries, the stem row and the vectors
  // have to follow from the schema.
  exec(db_, "DELETE FROM observations WHERE id = " + std::to_string(id));
  EXPECT_EQ(matches("observations_fts", "token"), 0);
  EXPECT_EQ(matches("observations_exact", "token"), 0);
  EXPECT_EQ(matches("observations_stemmed", "tok"), 0);
  EXPECT_EQ(stem_row(id), "<none>");
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM observation_vectors"), 0);
  EXPECT_EQ(*fts_row_count(db_, FtsIndex::ObservationsStemmed), 1);
  EXPECT_EQ(matches("observations_stemmed", "stays"), 1);
  EXPECT_NE(stem_row(other), "<none>");
}

TEST_F(SchemaTriggers, PromptsFollowTheirIndex) {
  exec(db_, "INSERT INTO prompts (session_id, content, project) VALUES ('s1', 'migrate the schema', 'demo')");
  // "migrate" and "migrating" share the stem "migrat", so the prompt index stems its words as
  // well.
  EXPECT_EQ(matches("prompts_fts", "migrating"), 1);
  exec(db_, "UPDATE prompts SET content = 'write the docs'");
  // The words of the old content must leave the index on update, or a search would return a prompt
  // that no longer holds them.
  EXPECT_EQ(matches("prompts_fts", "schema"), 0);
  EXPECT_EQ(matches("prompts_fts", "docs"), 1);
  exec(db_, "DELETE FROM prompts");
  EXPECT_EQ(*fts_row_count(db_, FtsIndex::PromptsFts), 0);
}

TEST_F(SchemaTriggers, AConnectionWithoutTheFunctionsCannotWriteMemoryText) {
  const auto id = insert_memory("Token Refresh", "Retry the login");
  // SQL functions belong to a connection, not to the file. The triggers stored in the file call
  // velto_stem, which this connection lacks.
  Db bare = open_connection(path_, /*with_functions=*/false);
  struct Case {
    const char* label;
    std::string sql;
    bool works;
  };
  // The two refused statements write text that must be stemmed; the two accepted ones change
  // columns whose triggers need no function. A connection without the functions can thus still pin
  // a memory or move it to another project.
  const Case cases[] = {
      {"insert", "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'bugfix', 'T', 'C')",
       false},
      {"new title", "UPDATE observations SET title = 'New' WHERE id = " + std::to_string(id), false},
      {"project only", "UPDATE observations SET project = 'other' WHERE id = " + std::to_string(id), true},
      {"pinned only", "UPDATE observations SET pinned = 1 WHERE id = " + std::to_string(id), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = bare.exec(c.sql);
    EXPECT_EQ(r.has_value(), c.works);
    if (!r) {
      EXPECT_THAT(r.error().message, HasSubstr("no such function"));
    }
  }
  // The refused statements must leave nothing behind: one row, still with its first title.
  EXPECT_EQ(scalar_int(bare, "SELECT COUNT(*) FROM observations"), 1);
  EXPECT_EQ(scalar_text(bare, "SELECT title FROM observations"), "Token Refresh");
}

TEST_F(SchemaTriggers, CoreTablesEnforceTheirKeys) {
  const auto id = insert_memory("Token Refresh", "Retry the login");
  struct Case {
    const char* label;
    std::string sql;
  };
  const Case refused[] = {
      {"memory of an unknown session",
       "INSERT INTO observations (session_id, type, title, content) "
       "VALUES ('nope', 'bugfix', 'T', 'C')"},
      {"prompt of an unknown session", "INSERT INTO prompts (session_id, content) VALUES ('nope', 'x')"},
      {"session that still has memories", "DELETE FROM sessions WHERE id = 's1'"},
      {"journal row of an unknown target",
       "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload) VALUES ('nowhere', 'e', 'k', 'upsert', '{}')"},
      {"second relation with one sync id",
       "INSERT INTO memory_relations (sync_id) VALUES ('rel-1'); INSERT INTO memory_relations (sync_id) VALUES ('rel-1')"},
      {"second version with one revision",
       "INSERT INTO observation_versions (observation_sync_id, revision, title, content) VALUES ('obs-1', 1, 't', 'c');"
       "INSERT INTO observation_versions (observation_sync_id, revision, title, content) VALUES ('obs-1', 1, 't', 'c')"},
      {"one chunk twice under one target",
       "INSERT INTO sync_chunks (target_key, chunk_id) VALUES ('a', 'c1'); "
       "INSERT INTO sync_chunks (target_key, chunk_id) VALUES ('a', 'c1')"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    // Some cases are two statements of which the first succeeds. Without the savepoint its row
    // would stay, and the chunk ('a', 'c1') would make the valid insert after the loop fail.
    exec(db_, "SAVEPOINT probe");
    EXPECT_FALSE(db_.exec(c.sql).has_value());
    // ROLLBACK TO undoes the work but keeps the savepoint open; RELEASE then ends it, so the next
    // case starts outside a transaction.
    exec(db_, "ROLLBACK TO probe; RELEASE probe");
  }
  // The key is the pair of target and chunk, so 'c1' may appear once under 'a' and once under 'b'.
  exec(db_, "INSERT INTO sync_chunks (target_key, chunk_id) VALUES ('a', 'c1'), ('b', 'c1')");
  exec(db_,
       "INSERT OR IGNORE INTO observation_versions (observation_sync_id, revision, title, content) "
       "VALUES ('obs-1', 1, 't', 'c'), ('obs-1', 1, 't', 'c')");
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM observation_versions"), 1);

  // Deleting the relation that superseded another clears the reference.
  exec(db_,
       "INSERT INTO memory_relations (id, sync_id) VALUES (1, 'rel-a'), (2, 'rel-b');"
       "UPDATE memory_relations SET superseded_by_relation_id = 2 WHERE id = 1;"
       "DELETE FROM memory_relations WHERE id = 2");
  // "<null>" is how the helper shows SQL NULL: relation 1 survives with its reference cleared.
  EXPECT_EQ(scalar_text(db_, "SELECT superseded_by_relation_id FROM memory_relations WHERE id = 1"), "<null>");

  // Defaults write SQLite's UTC form.
  const std::string created = scalar_text(db_, "SELECT created_at FROM observations WHERE id = " + std::to_string(id));
  // Reformatting leaves the text unchanged only if it already has the form "2030-01-01 00:00:00";
  // a 'T' separator or fractions of a second would make the two differ.
  EXPECT_EQ(scalar_int(db_, "SELECT '" + created + "' = strftime('%Y-%m-%d %H:%M:%S', '" + created + "')"), 1);
  // The joined defaults read: scope "project", revision_count 1, duplicate_count 1, pinned 0.
  EXPECT_EQ(scalar_text(db_, "SELECT scope || revision_count || duplicate_count || pinned FROM observations"),
            "project110");
}

TEST_F(SchemaTriggers, PartialIndexesHoldOnlyTheirRows) {
  const auto live = insert_memory("A", "a");
  const auto deleted = insert_memory("B", "b");
  insert_memory("C", "c");
  exec(db_, "UPDATE observations SET pinned = 1, review_after = '2030-01-01 00:00:00' WHERE id IN (" +
                std::to_string(live) + ", " + std::to_string(deleted) + ")");
  exec(db_, "UPDATE observations SET deleted_at = datetime('now') WHERE id = " + std::to_string(deleted));
  // INDEXED BY makes SQLite refuse the statement if it cannot use the named index. The query
  // therefore also proves that its WHERE clause implies the partial index's own condition, besides
  // leaving out the deleted and the unpinned row.
  EXPECT_THAT(rows(db_,
                   "SELECT id FROM observations INDEXED BY idx_obs_pinned "
                   "WHERE pinned = 1 AND deleted_at IS NULL AND project = 'demo'"),
              ElementsAre(std::to_string(live)));
  EXPECT_THAT(rows(db_,
                   "SELECT id FROM observations INDEXED BY idx_obs_review_due "
                   "WHERE review_after IS NOT NULL AND deleted_at IS NULL ORDER BY datetime(review_after), id"),
              ElementsAre(std::to_string(live)));
}

}  // namespace schema_triggers_test
}  // namespace velto::store::schema::fixture

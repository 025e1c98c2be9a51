// The numbered steps: review clocks (18), the steps a partial upgrade runs, and the columns of 26, 27, 28 and 29.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/schema_fixture.hpp"

namespace velto::store::schema::fixture {
namespace schema_migrations_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The upgrade tests build a file at an older schema version, seed it through one connection in its
// own scope, reopen it and let gate bring it up. They then read back rows, columns, user_version
// and the backup file. Seeded values act as markers: a step that ran when it shouldn't have would
// have overwritten them. Step 18 is instead called directly through reset_review_clocks, and the
// step table and the month arithmetic are checked without a database.
TEST(SchemaSteps, TheStepTableHasItsTitles) {
  std::vector<std::string> lines;
  for (const MigrationStep& step : migration_steps()) {
    // Number, kind and title are joined into one string, so a single ordered comparison pins all
    // three. A new step, a renumbering or a reworded title fails here until the list is brought in
    // line.
    lines.push_back(std::to_string(step.version) + (step.routine ? " routine " : " sql ") +
                    std::string(step_title(step)));
  }
  EXPECT_THAT(
      lines,
      ElementsAre("18 routine Review clocks the baseline counted SQLite's way, put back to the rule's way.",
                  "19 sql Version history: the title and body a content-changing write replaced.",
                  "20 sql Vectors: the embedding the semantic search stage compares a question with.",
                  "21 sql Stems: a second stemmed index, for the language memories are written in.",
                  "22 sql A row keeps the language it was stemmed in until its text changes.",
                  "23 sql A memory is stemmed in the language it is written in.",
                  "24 sql Several vectors per memory: one for each window of its text.",
                  "25 sql Hard-delete tombstones for memories.", "26 routine The directory a memory was written from.",
                  "27 routine Whether a caller opened a session to bring its project into being.",
                  "28 routine The copies of a memory ordered alike on every machine.",
                  "29 routine The server's sequence number of each change it accepted from this machine."));
}

TEST(SchemaSteps, ReviewMonthsFollowTheCalendarRule) {
  struct Case {
    const char* start;
    int months;
    std::optional<std::string> expected;
  };
  // The day is clamped to the end of the target month: 2026-08-31 plus 6 months lands in February
  // 2027, which has 28 days. An offset is applied before the months are added, so 23:00 at -01:30
  // is already 2026-09-01 00:30 and becomes 2027-03-01. Fractions of a second are dropped. No
  // value comes back for an impossible date, a result past year 9999, a T form without a zone,
  // missing seconds or a trailing blank.
  const Case cases[] = {
      {"2026-08-31 00:00:00", 6, "2027-02-28 00:00:00"},
      {"2024-08-31 13:45:10", 6, "2025-02-28 13:45:10"},
      {"2023-08-31 00:00:00", 6, "2024-02-29 00:00:00"},
      {"2024-02-29 12:30:00", 12, "2025-02-28 12:30:00"},
      {"2026-11-30 08:00:00", 3, "2027-02-28 08:00:00"},
      {"2026-01-15 00:00:00", 6, "2026-07-15 00:00:00"},
      {"2026-08-31T02:00:00+02:00", 6, "2027-02-28 00:00:00"},
      {"2026-08-31t22:30:00.250Z", 6, "2027-02-28 22:30:00"},
      {"2026-08-31 23:00:00-01:30", 6, "2027-03-01 00:30:00"},
      {"9999-11-01 00:00:00", 3, std::nullopt},
      {"2026-02-30 00:00:00", 6, std::nullopt},
      {"2026-08-31T00:00:00", 6, std::nullopt},
      {"2026-08-31 00:00", 6, std::nullopt},
      {"2026-08-31 00:00:00 ", 6, std::nullopt},
      {"yesterday", 6, std::nullopt},
      {"", 6, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_review_months(c.start, c.months), c.expected) << c.start;
  }
}

TEST(SchemaSteps, Step18RepairsOnlyClocksSqliteComputed) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  // The file is built past step 18 while it is still empty, so the rows below meet the repair for
  // the first time in the direct call.
  build_at_version(path, 27);
  Db db = open_connection(path);
  exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w')");
  struct Row {
    const char* label;
    const char* type;
    const char* created_at;
    const char* review_after;
    bool deleted;
    const char* expected;
  };
  // SQLite's own arithmetic turns 2026-08-31 plus 6 months into 2027-02-31 and rolls it over to
  // 2027-03-03. A clock is changed only if it holds exactly that rolled-over value; 2027-05-01 was
  // set some other way and stays. The interval follows the type: 6 months for a decision, 12 for a
  // policy, 3 for a preference. A bugfix is left alone even when its dates match the pattern,
  // while a deleted row is still repaired.
  const Row table[] = {
      {"SQLite's month overflow", "decision", "2026-08-31 00:00:00", "2027-03-03 00:00:00", false,
       "2027-02-28 00:00:00"},
      {"wound by a review", "decision", "2026-08-31 00:00:00", "2027-05-01 00:00:00", false, "2027-05-01 00:00:00"},
      {"already the rule", "decision", "2026-01-15 00:00:00", "2026-07-15 00:00:00", false, "2026-07-15 00:00:00"},
      {"leap day policy", "policy", "2024-02-29 12:30:00", "2025-03-01 12:30:00", false, "2025-02-28 12:30:00"},
      {"deleted preference", "preference", "2026-11-30 08:00:00", "2027-03-02 08:00:00", true, "2027-02-28 08:00:00"},
      {"offset creation time", "decision", "2026-08-31T02:00:00+02:00", "2027-03-03 00:00:00", false,
       "2027-02-28 00:00:00"},
      {"another type", "bugfix", "2026-08-31 00:00:00", "2027-03-03 00:00:00", false, "2027-03-03 00:00:00"},
      {"unreadable creation time", "decision", "garbage", "2027-03-03 00:00:00", false, "2027-03-03 00:00:00"},
      {"not text at all", "decision", "\xff\xfe", "2027-03-03 00:00:00", false, "2027-03-03 00:00:00"},
  };
  auto insert = Stmt::prepare(db,
                              "INSERT INTO observations (session_id, type, title, content, created_at, review_after, "
                              "deleted_at) VALUES ('s1', ?1, 'T', 'C', ?2, ?3, ?4)");
  ASSERT_TRUE(insert.has_value());
  for (const Row& r : table) {
    // A statement that has run must be reset before it can be bound and run again. Bindings
    // survive a reset, so all four are set anew for each row, including the empty one for rows
    // that aren't deleted.
    insert->reset();
    (void)insert->bind(1, r.type);
    (void)insert->bind(2, r.created_at);
    (void)insert->bind(3, r.review_after);
    (void)insert->bind(4, r.deleted ? std::optional<std::string_view>("2026-12-01 00:00:00") : std::nullopt);
    ASSERT_TRUE(insert->run().has_value());
  }
  // The capture has to be in place before the call, or the summary line checked at the end would
  // be missed.
  CapturedLog log;
  auto result = reset_review_clocks(db);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Ordering by id gives back insertion order, which is what lets clocks[i] be compared with
  // table[i]. The size is asserted first so that the loop can't index past the table.
  const auto clocks = rows(db, "SELECT review_after FROM observations ORDER BY id");
  ASSERT_EQ(clocks.size(), std::size(table));
  for (std::size_t i = 0; i < clocks.size(); ++i) EXPECT_EQ(clocks[i], table[i].expected) << table[i].label;
  // The four repaired rows are the month overflow, the leap day policy, the deleted preference and
  // the offset creation time. The two skipped ones are "garbage" and the bytes that aren't valid
  // text. Rows that needed no change count in neither number.
  EXPECT_THAT(log.lines(),
              Contains("debug some review clocks could not be read well enough to check repaired=4 skipped=2"));
}

TEST(SchemaSteps, AFileAt25RunsOnlySteps26And27) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  // Version 25 already has the vector and stem tables, so both can be seeded with values that a
  // second run of the steps creating them would not leave in place.
  build_at_version(path, 25);
  {
    Db db = open_connection(path);
    exec(db,
         "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w');"
         "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'bugfix', 'T', 'C');"
         "INSERT INTO observation_vectors (observation_id, ordinal, model, windowing, source_key, vector) "
         "VALUES (1, 0, 'm', 'w', 'k', x'00');"
         "UPDATE observation_stems SET language = 'sv'");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observation_vectors"), 1);    // step 24 did not run again
  EXPECT_EQ(scalar_text(db, "SELECT language FROM observation_stems"), "sv");  // nor did step 21
  EXPECT_THAT(column_names(db, "observations"), Contains("directory"));
  // The session was there before the declared column, and step 27 marks such rows with 1 as it
  // adds the column.
  EXPECT_EQ(scalar_int(db, "SELECT declared FROM sessions"), 1);
}

// The journal's rows acknowledged before the server's seqs were kept have none: a pull applies
// them as it always did. A restored copy stamped below 29 keeps the seqs it holds.
TEST(SchemaSteps, AFileAt28RunsOnlyStep29) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 28);
  {
    Db db = open_connection(path);
    // Declared is set to 0 because step 27 writes 1, so a repeat would show. OR IGNORE lets the
    // seed work whether or not the file already has a 'cloud' row.
    exec(db,
         "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w');"
         "UPDATE sessions SET declared = 0;"
         "INSERT INTO sync_project_renames (old_name, new_name) VALUES ('side', 'work');"
         "INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud');"
         "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, project, acked_at) "
         "VALUES ('cloud', 'observation', 'obs-1', 'upsert', '{}', 'p', datetime('now'))");
  }
  {
    Db db = open_connection(path);
    ASSERT_TRUE(gate(db, path).has_value());
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
    EXPECT_EQ(scalar_int(db, "SELECT declared FROM sessions"), 0);  // step 27 did not run again
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sync_project_renames"), 1);
    // The backup is named after the version the file had before the upgrade, here 28, not the one
    // it reached.
    EXPECT_TRUE(fs::exists(dir / "velto.db.pre-schema-28"));
    // A NULL is turned into a word so that it can be told apart in a list of strings.
    EXPECT_EQ(rows(db, "SELECT ifnull(pushed_seq, 'none') FROM sync_mutations"), std::vector<std::string>{"none"});
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sync_mutations_pushed'"), 1);
    // Only the stamp goes back to 28; the pushed_seq column and its value 7 stay. The next gate
    // therefore runs step 29 over a file that already has the column, and 7 must survive it.
    exec(db, "UPDATE sync_mutations SET pushed_seq = 7; PRAGMA user_version = 28");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(rows(db, "SELECT pushed_seq FROM sync_mutations"), std::vector<std::string>{"7"});
}

TEST(SchemaSteps, Step27MarksSessionsOnlyWhenItAddsTheColumn) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 29);
  {
    Db db = open_connection(path);
    // The schema is complete and only the stamp says 26, so steps 27 to 29 run again over columns
    // and tables that exist.
    exec(db,
         "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w');"
         "PRAGMA user_version = 26");  // a restored copy stamped below 27
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
  // A 1 here would mean that step 27 marked sessions without having added the column, turning an
  // undeclared session into a declared one.
  EXPECT_EQ(scalar_int(db, "SELECT declared FROM sessions"), 0);
  EXPECT_TRUE(fs::exists(dir / "velto.db.pre-schema-26"));
  // A session opened afterwards starts undeclared.
  exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s2', 'p', '/w')");
  EXPECT_EQ(scalar_int(db, "SELECT declared FROM sessions WHERE id = 's2'"), 0);
}

// Earlier texts kept before 28 read their revision as the one they were held at; the renames
// table starts empty.
TEST(SchemaSteps, Step28AddsTheHeldRevisionAndTheRenamesTable) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 27);
  {
    Db db = open_connection(path);
    exec(db,
         "INSERT INTO observation_versions (observation_sync_id, revision, title, content, replaced_at) "
         "VALUES ('obs-1', 3, 't', 'c', '2026-01-01 00:00:00')");
  }
  Db db = open_connection(path);
  ASSERT_TRUE(gate(db, path).has_value());
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 29);
  // Joining text with NULL gives NULL in SQL, which would hide the revision as well. With ifnull,
  // revision 3 without a held revision reads as "3|-".
  EXPECT_EQ(rows(db, "SELECT revision || '|' || ifnull(held_revision, '-') FROM observation_versions"),
            std::vector<std::string>{"3|-"});
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sync_project_renames"), 0);
  EXPECT_TRUE(fs::exists(dir / "velto.db.pre-schema-27"));
}

TEST(SchemaSteps, Step21StemsExistingMemoriesInTheConnectionsLanguage) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 20);
  {
    Db db = open_connection(path);
    exec(db,
         "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w');"
         "INSERT INTO observations (session_id, type, title, content, topic_key) "
         "VALUES ('s1', 'bugfix', 'Cache Misses', 'Warm it', 'perf/cache')");
  }
  // The language belongs to the connection, so the seeding connection's choice has no bearing on
  // the stems; the one that runs the gate decides.
  Db db = open_connection(path, settings::Language::Nl);
  ASSERT_TRUE(gate(db, path).has_value());
  // The row still says nl after steps 22 and 23 have run too. Dutch stemming cuts "Cache" to
  // "cach" and leaves "Misses" whole, and the slash in perf/cache separates two words.
  EXPECT_THAT(rows(db, "SELECT language, title, content, topic_key FROM observation_stems"),
              ElementsAre("nl|cach misses|warm it|perf cach"));
  // The seeded text has no word "cach", only "Cache", so a hit proves that the index was filled
  // from the stems.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM observations_stemmed WHERE observations_stemmed MATCH 'cach'"), 1);
}

TEST(SchemaSteps, AStepNeedingTheFunctionsFailsWithoutThemAndKeepsNothing) {
  TempDir dir;
  const fs::path path = dir / "velto.db";
  build_at_version(path, 20);
  {
    Db db = open_connection(path);
    exec(db,
         "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w');"
         "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'bugfix', 'T', 'C')");
  }
  // Without the registered SQL functions, step 21 can't compute stems and SQLite rejects its
  // statement.
  Db db = open_connection(path, /*with_functions=*/false);
  auto result = gate(db, path);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("no such function"));
  // The stamp and the table are checked together: a failed step must leave neither behind, so that
  // a later run with the functions can start again from 20.
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 20);
  EXPECT_FALSE(*table_exists(db, "observation_stems"));
}

}  // namespace schema_migrations_test
}  // namespace velto::store::schema::fixture

/*
 * Exercises the layer that turns SQLite result rows into typed values and the ready-made queries
 * built on it. The usual path is to prepare a statement, hand it to `read_rows` or a specific
 * reader, and have a mapper pull typed columns out of each `Row`; `query_row` does all of this for
 * one row from SQL and a parameter list. Errors from any stage come back as a `StoreError`, and
 * the tests check its code or its exact message. Each test gets its own database file with a
 * cut-down schema.
 */
#include "store/rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.hpp"

namespace velto::store {
namespace rows_test {

// A real database file with just the columns these queries read.
class RowsTest : public ::testing::Test {
 protected:
  // Nearly all columns have a default, so a test names only those it cares about. Ids are handed
  // out in rising order, which lets the tests sort by `id` to get insertion order.
  void SetUp() override {
    auto opened = Db::open((dir_ / "rows.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec(R"sql(
      CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT NOT NULL, directory TEXT NOT NULL DEFAULT '',
        started_at TEXT NOT NULL DEFAULT (datetime('now')), ended_at TEXT, summary TEXT);
      CREATE TABLE observations (id INTEGER PRIMARY KEY AUTOINCREMENT, sync_id TEXT, session_id TEXT NOT NULL DEFAULT 's',
        type TEXT NOT NULL DEFAULT 'discovery', title TEXT NOT NULL DEFAULT 't', content TEXT NOT NULL DEFAULT 'c',
        project TEXT, scope TEXT NOT NULL DEFAULT 'project', topic_key TEXT, revision_count INTEGER NOT NULL DEFAULT 1,
        deleted_at TEXT);
      CREATE TABLE prompts (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL DEFAULT 's',
        content TEXT NOT NULL DEFAULT '', project TEXT);
      CREATE TABLE memory_relations (id INTEGER PRIMARY KEY AUTOINCREMENT, sync_id TEXT NOT NULL UNIQUE,
        source_id TEXT, target_id TEXT, updated_at TEXT NOT NULL DEFAULT (datetime('now')));
    )sql"));
  }

  // Uses `EXPECT` because the `ASSERT` macros return without a value and so cannot appear in a
  // function that returns one. The statement is moved out, ready to be passed straight to a
  // reader.
  Stmt stmt(std::string_view sql) {
    auto s = prepare(db_, sql);
    EXPECT_TRUE(s) << s.error().debug();
    return std::move(*s);
  }

  void exec(std::string_view sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }

  // Destroyed in reverse order: the connection goes first, then the directory that holds its file.
  testing::TempDir dir_;
  Db db_;
};

struct Named {
  std::int64_t id = 0;
  std::string name;
};

// A record mapper as the record modules write them: a plain function of the row.
std::expected<Named, StoreError> named_from_row(const Row& row) {
  // Each column read may fail on its own, and the first error ends the mapping and becomes the
  // result.
  auto id = row.integer("id");
  if (!id) return std::unexpected(id.error());
  auto name = row.text("name");
  if (!name) return std::unexpected(name.error());
  return Named{*id, std::move(*name)};
}

TEST_F(RowsTest, RecordMappersPlugInAsFunctions) {
  // The query delivers `name` before `id` while the mapper asks for `id` first, so the values must
  // be matched by name. In a UNION the names come from the first SELECT and hold for the second
  // row too.
  auto rows = read_rows(stmt("SELECT 'a' AS name, 1 AS id UNION ALL SELECT 'b', 2"), named_from_row);
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].name, "b");
  auto one = query_row(db_, "SELECT ?1 AS id, ?2 AS name", {7, "seven"}, named_from_row);
  // The first condition says that the query worked, the second that it found a row.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->id, 7);
  EXPECT_EQ((*one)->name, "seven");
}

TEST_F(RowsTest, NoRowsGiveAnEmptyList) {
  auto rows = text_rows(stmt("SELECT title FROM observations"));
  // No matching rows is a success with an empty list, not an error.
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(RowsTest, ColumnKindsAcceptOnlyTheirStorageClasses) {
  struct Case {
    const char* value;  // an SQL expression
    const char* kind;
    bool ok;
  };
  // An integer is accepted as a real, but 4.5 is not cut down to an integer, and the text `'42'`
  // is not parsed as one. Any kind without "optional" refuses NULL, apart from lenient text, which
  // is not tried with it. A flag takes integers other than 0 and 1. Lenient text takes what strict
  // text refuses: a number or invalid bytes.
  const Case cases[] = {
      {"42", "integer", true},
      {"4.5", "integer", false},
      {"'42'", "integer", false},
      {"NULL", "integer", false},
      {"4.5", "real", true},
      {"7", "real", true},
      {"'x'", "real", false},
      {"'x'", "text", true},
      {"NULL", "text", false},
      {"x'41'", "text", false},
      {"3", "text", false},
      {"CAST(x'ff' AS TEXT)", "text", false},
      {"2", "flag", true},
      {"'1'", "flag", false},
      {"NULL", "flag", false},
      {"NULL", "optional integer", true},
      {"1.5", "optional integer", false},
      {"NULL", "optional real", true},
      {"NULL", "optional text", true},
      {"5", "optional text", false},
      {"x'ff'", "lenient text", true},
      {"5", "lenient text", true},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT ") + c.value + " AS v";
    auto rows = read_rows(stmt(sql), [&](const Row& r) -> std::expected<int, StoreError> {
      const std::string_view kind = c.kind;
      bool ok = false;
      std::optional<StoreError> err;
      // The accessors return different types, so this generic lambda keeps just what they share:
      // whether the read worked and, if not, the error.
      auto note = [&](const auto& e) {
        ok = e.has_value();
        if (!e) err = e.error();
      };
      // The kind in each case must be spelled exactly like one of these names, because the branch
      // that matches is the only one to set `ok` or `err`.
      if (kind == "integer") note(r.integer(0));
      if (kind == "real") note(r.real(0));
      if (kind == "text") note(r.text(0));
      if (kind == "flag") note(r.flag(0));
      if (kind == "optional integer") note(r.optional_integer(0));
      if (kind == "optional real") note(r.optional_real(0));
      if (kind == "optional text") note(r.optional_text(0));
      if (kind == "lenient text") note(r.lenient_text(0));
      if (!ok) return std::unexpected(*err);
      return 1;
    });
    EXPECT_EQ(rows.has_value(), c.ok) << c.value << " as " << c.kind;
    if (!rows) {
      EXPECT_EQ(rows.error().code(), "store_error");
      // The error must give the position and the alias of the column, for whichever kind was asked
      // for.
      EXPECT_NE(rows.error().message().find("column 0 (v)"), std::string::npos) << rows.error().message();
    }
  }
}

TEST_F(RowsTest, ConversionErrorsNameTheColumnAndTheClassFound) {
  auto r = read_rows(stmt("SELECT 1.5 AS rank"), [](const Row& row) { return row.integer("rank"); });
  ASSERT_FALSE(r);
  // Reading by name still reports the position as well, counted from 0, followed by the class
  // found and the one wanted.
  EXPECT_EQ(r.error().message(), "database error: column 0 (rank) holds REAL, not integer");
  auto bad = read_rows(stmt("SELECT CAST(x'ff' AS TEXT) AS title"), [](const Row& row) { return row.text(0); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "database error: column 0 (title) holds TEXT that is not valid UTF-8");
}

TEST_F(RowsTest, NamesIgnoreAsciiCaseAndTheFirstMatchWins) {
  auto r =
      read_rows(stmt("SELECT 1 AS RANK, 2 AS rank, 3 AS \"Ä\""), [](const Row& row) -> std::expected<int, StoreError> {
        // Both `RANK` and `rank` match when case is ignored; the first column wins and gives 1.
        auto first = row.integer("rank");
        if (!first) return std::unexpected(first.error());
        // Only ASCII letters are folded, so `ä` must not find the column `Ä`. Success is turned
        // into an error here to make the test fail.
        auto non_ascii = row.integer("ä");
        if (non_ascii) return std::unexpected(StoreError::database("non-ASCII letters must not fold"));
        return static_cast<int>(*first);
      });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->at(0), 1);
}

// Fields read out of the columns' order, on every row, with a later duplicate right after the
// column read before: each name still finds its first column.
TEST_F(RowsTest, NamesFindTheirFirstColumnInAnyOrderOnEveryRow) {
  auto r = read_rows(stmt("SELECT 1 AS a, 2 AS rank, 3 AS b, 4 AS RANK UNION ALL SELECT 5, 6, 7, 8"),
                     [](const Row& row) -> std::expected<std::string, StoreError> {
                       std::string seen;
                       // In the first row b is 3, rank is 2 and a is 1; `RANK` again means the
                       // first match, 2, and not the 4 in the last column. Together with the
                       // repeated b that gives `32123`, and the second row gives `76567` in the
                       // same way.
                       for (const char* name : {"b", "rank", "a", "RANK", "b"}) {
                         auto v = row.integer(name);
                         if (!v) return std::unexpected(v.error());
                         seen += std::to_string(*v);
                       }
                       return seen;
                     });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (std::vector<std::string>{"32123", "76567"}));
}

// A statement run again after its table's columns were renamed reads the names it has now.
TEST_F(RowsTest, ARunAfterTheSchemaChangedReadsTheNewNames) {
  exec("CREATE TABLE renamed (old_name INTEGER); INSERT INTO renamed VALUES (7)");
  // The one statement is kept for both passes, so names remembered from the first run would make
  // the second lookup fail.
  Stmt s = stmt("SELECT * FROM renamed");
  for (const char* name : {"old_name", "new_name"}) {
    auto stepped = s.step();
    ASSERT_TRUE(stepped && *stepped);
    auto v = Row(s).integer(name);
    ASSERT_TRUE(v) << name << ": " << v.error().debug();
    EXPECT_EQ(*v, 7);
    // Ends the current run, so the next `step` starts again at the first row. The rename follows
    // only after the first pass, and the second pass then asks for `new_name`.
    s.reset();
    if (std::string_view(name) == "old_name") exec("ALTER TABLE renamed RENAME COLUMN old_name TO new_name");
  }
}

TEST_F(RowsTest, MissingNamesAndPositionsPastTheEndAreErrors) {
  auto by_name = read_rows(stmt("SELECT 1 AS id"), [](const Row& row) { return row.integer("rank"); });
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().message(), "database error: the result has no column named rank");
  // With one column the only valid position is 0, so 1 is the first one past the end.
  auto by_pos = read_rows(stmt("SELECT 1 AS id"), [](const Row& row) { return row.integer(1); });
  ASSERT_FALSE(by_pos);
  EXPECT_EQ(by_pos.error().message(), "database error: column index 1 is out of range: the result has 1 column(s)");
}

TEST_F(RowsTest, OneUnreadableRowFailsTheWholeQuery) {
  exec(
      "INSERT INTO sessions(id, project, ended_at, summary) VALUES ('a', 'p', NULL, NULL), ('b', 'p', '2026-01-01', 's')");
  // The literal 3 takes the place of the count of live memories, so no observations have to be
  // inserted for this listing.
  const char* listing = "SELECT id, project, started_at, ended_at, summary, 3, started_at FROM sessions ORDER BY id";
  auto ok = session_listing_rows(stmt(listing));
  ASSERT_TRUE(ok) << ok.error().debug();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_FALSE((*ok)[0].ended_at);
  EXPECT_FALSE((*ok)[0].summary);
  EXPECT_EQ((*ok)[1].ended_at, "2026-01-01");
  EXPECT_EQ((*ok)[1].live_memories, 3);

  // The project of the third row is NULL where required text is read.
  exec("INSERT INTO observations(title, project) VALUES ('one', 'p'), ('two', 'p'), ('three', NULL)");
  auto bad = id_text_pair_rows(stmt("SELECT id, title, project FROM observations ORDER BY id"));
  // The two good rows before the bad one are not returned: a caller gets either the complete list
  // or an error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Database);
  EXPECT_NE(bad.error().message().find("holds NULL, not text"), std::string::npos);
}

TEST_F(RowsTest, ReviewClocksReadBrokenTextsLeniently) {
  // The type is the letter `d` followed by an invalid byte, which is replaced by U+FFFD instead of
  // failing the row. Of the two time columns one is NULL and the other holds an integer, and both
  // come back as absent.
  auto rows = review_clock_rows(stmt("SELECT 7, CAST(x'64ff' AS TEXT), NULL, 12"));
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].rowid, 7);
  EXPECT_EQ((*rows)[0].type, "d\xEF\xBF\xBD");
  EXPECT_FALSE((*rows)[0].created_at);
  EXPECT_FALSE((*rows)[0].review_after);
}

TEST_F(RowsTest, TupleReadersBuildTheirValues) {
  auto cited = cited_memory_rows(stmt("SELECT 3, '', 'see `src/a.rs`'"));
  ASSERT_TRUE(cited);
  // The two texts are joined by a newline. With the first one empty the newline still leads, so
  // the result doesn't start at the visible text.
  EXPECT_EQ((*cited)[0].text, "\nsee `src/a.rs`");

  // Column order and letter case differ from the field names, yet each value finds its field. The
  // integer -2 is widened to a real.
  auto ranked = ranked_hit_rows(stmt("SELECT 'bugfix' AS TYPE, 9 AS Id, -2 AS rank"));
  ASSERT_TRUE(ranked) << ranked.error().debug();
  EXPECT_EQ((*ranked)[0].id, 9);
  EXPECT_EQ((*ranked)[0].type, "bugfix");
  EXPECT_DOUBLE_EQ((*ranked)[0].rank, -2.0);

  // The row in `kid` points to a parent 5 that doesn't exist. The insert has to succeed so that
  // the check below has one violation to report.
  exec(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE kid(p INTEGER REFERENCES parent(id));"
      "INSERT INTO kid VALUES (5);");
  auto fk = foreign_key_violation_rows(stmt("PRAGMA foreign_key_check"));
  ASSERT_TRUE(fk) << fk.error().debug();
  ASSERT_EQ(fk->size(), 1u);
  EXPECT_EQ((*fk)[0].table, "kid");
  EXPECT_EQ((*fk)[0].rowid, 1);
  EXPECT_EQ((*fk)[0].parent, "parent");
  // SQLite numbers a table's foreign keys from 0, and this table has just one.
  EXPECT_EQ((*fk)[0].fk_index, 0);

  auto columns = column_info_rows(stmt("PRAGMA table_info(sessions)"));
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 6u);
  EXPECT_EQ((*columns)[0].name, "id");
  // The value is the column's place within the primary key, counted from 1, with 0 for columns
  // outside the key.
  EXPECT_EQ((*columns)[0].primary_key, 1);
  EXPECT_EQ((*columns)[1].primary_key, 0);
}

TEST_F(RowsTest, TheSingleRowQueryChecksTheParameterCountBeforeRunning) {
  // An INSERT is used so that running it by mistake would leave a row behind. Two parameters but
  // one value must be refused before the first step, and the count of 0 further down proves that
  // nothing was inserted.
  auto too_few = query_row(db_, "INSERT INTO prompts(content, project) VALUES (?1, ?2) RETURNING id", {"only one"},
                           [](const Row& r) { return r.integer(0); });
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().message(), "database error: the statement takes 2 parameter(s), but 1 value(s) were given");
  auto too_many = query_row(db_, "SELECT ?1", {1, 2}, [](const Row& r) { return r.integer(0); });
  ASSERT_FALSE(too_many);
  // `query_required_row` has only one layer to unwrap, since a missing row is already an error
  // there.
  auto count = query_required_row(db_, "SELECT COUNT(*) FROM prompts", {}, [](const Row& r) { return r.integer(0); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0) << "nothing ran";

  auto compile = query_row(db_, "SELEC 1", {}, [](const Row& r) { return r.integer(0); });
  ASSERT_FALSE(compile);
  EXPECT_EQ(compile.error().code(), "store_error");
}

TEST_F(RowsTest, NoRowIsItsOwnOutcome) {
  // The same query is asked in both ways: `query_row` succeeds with an empty optional, while
  // `query_required_row` reports a database error.
  auto none =
      query_row(db_, "SELECT id FROM observations WHERE id = ?1", {1}, [](const Row& r) { return r.integer(0); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto required = query_required_row(db_, "SELECT id FROM observations WHERE id = ?1", {1},
                                     [](const Row& r) { return r.integer(0); });
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind(), StoreError::Kind::Database);

  // Only the first row is read: the bad second row is never stepped.
  exec("INSERT INTO observations(title, project) VALUES ('a', 'p'), ('b', NULL)");
  auto first =
      query_row(db_, "SELECT project FROM observations ORDER BY id", {}, [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "p");
}

TEST_F(RowsTest, LoadRevisionSource) {
  // Row 1 has no sync id and must load with an empty one, so a caller can't tell NULL from empty
  // text here.
  exec(
      "INSERT INTO observations(id, sync_id, type, title, content, revision_count) VALUES"
      " (1, NULL, 'decision', 'T', 'C', 3), (2, 'obs-2', 'bugfix', 'U', 'D', 1)");
  auto missing = load_revision_source(db_, 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto no_sync = load_revision_source(db_, 1);
  ASSERT_TRUE(no_sync && *no_sync);
  EXPECT_EQ((*no_sync)->sync_id, "");
  EXPECT_EQ((*no_sync)->type, "decision");
  EXPECT_EQ((*no_sync)->title, "T");
  EXPECT_EQ((*no_sync)->content, "C");
  EXPECT_EQ((*no_sync)->revision_count, 3);
  auto with_sync = load_revision_source(db_, 2);
  ASSERT_TRUE(with_sync && *with_sync);
  EXPECT_EQ((*with_sync)->sync_id, "obs-2");
}

TEST_F(RowsTest, NewerRelationExists) {
  // Rows 3 and 5 both link the pair in the opposite direction. Row 5 is inserted first and writes
  // its time in the `T…Z` form, so neither insertion order nor a single time format can be relied
  // on.
  exec(
      "INSERT INTO memory_relations(id, sync_id, source_id, target_id, updated_at) VALUES"
      " (1, 'self', 'a', 'b', '2026-01-01 00:00:00'),"
      " (2, 'other', 'x', 'y', '2026-01-01 00:00:00'),"
      " (5, 'reverse-late', 'b', 'a', '2026-03-01T10:00:00Z'),"
      " (3, 'reverse', 'b', 'a', '2026-02-01 00:00:00')");
  // Searching for a-b on behalf of `self` finds `reverse`, which has both the lower id and the
  // earlier time of the two candidates. Direction doesn't matter. Its 1 February lies before the
  // given 15 February, so `updated_before` is true.
  auto found = newer_relation_exists(db_, "self", "a", "b", "2026-02-15 00:00:00");
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->sync_id, "reverse");
  EXPECT_TRUE((*found)->updated_before);

  // Now `reverse` is the one left out and `self` is found. Its time equals the given one, and
  // equal does not count as before.
  auto later = newer_relation_exists(db_, "reverse", "a", "b", "2026-01-01 00:00:00");
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->sync_id, "self");
  EXPECT_FALSE((*later)->updated_before);

  // The only relation between x and y is the one asking, and it must not find itself.
  auto none = newer_relation_exists(db_, "other", "x", "y", "2026-01-01 00:00:00");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A time that can't be read is an error, not an answer of "no relation".
  auto unreadable = newer_relation_exists(db_, "self", "a", "b", "not a time");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), "store_error");
}

TEST_F(RowsTest, ProjectNameUnused) {
  // Names are compared without surrounding blanks and without regard to case, so `  MyProj `
  // counts as `myproj`. The name on a deleted observation is still taken.
  exec(
      "INSERT INTO sessions(id, project) VALUES ('s1', '  MyProj ');"
      "INSERT INTO observations(project, deleted_at) VALUES ('Gone', '2026-01-01');"
      "INSERT INTO prompts(project) VALUES (NULL), (' Prompted');");
  struct Case {
    const char* name;
    bool unused;
  };
  // Each of the three tables makes one name count as used. The empty name is also reported as not
  // unused.
  const Case cases[] = {{"myproj", false}, {"gone", false}, {"prompted", false}, {"fresh", true}, {"", false}};
  for (const Case& c : cases) {
    auto r = project_name_unused(db_, c.name);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, c.unused) << c.name;
  }
}

TEST_F(RowsTest, ReadBusyTimeout) {
  // The timeout belongs to a connection, so it is read back through the same one that set it.
  ASSERT_TRUE(db_.set_busy_timeout_ms(1234));
  auto ms = read_busy_timeout(db_);
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, 1234);
}

TEST_F(RowsTest, CountTopicKeyCollisions) {
  // Only `auth/flow` collides in project p, with two live rows in the same scope. The `db/pool`
  // rows differ in scope, one of the `gone` rows is deleted, and the third `auth/flow` belongs to
  // q.
  exec(
      "INSERT INTO observations(project, scope, topic_key, deleted_at) VALUES"
      " ('p', 'project', 'auth/flow', NULL), ('p', 'project', 'auth/flow', NULL),"
      " ('p', 'project', 'db/pool', NULL), ('p', 'personal', 'db/pool', NULL),"
      " ('p', 'project', 'gone', NULL), ('p', 'project', 'gone', '2026-01-01'),"
      " ('q', 'project', 'auth/flow', NULL), (NULL, 'project', 'k', NULL), (NULL, 'project', 'k', NULL)");
  auto p = count_topic_key_collisions(db_, "p");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 1);
  auto none = count_topic_key_collisions(db_, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 1) << "no project compares as the empty text";
}

TEST_F(RowsTest, ABusyStepReportsStoreBusy) {
  // Compiled before the lock is taken, so that the lock is met while stepping and not while
  // preparing.
  Stmt prepared = stmt("SELECT content FROM prompts");
  Db other = std::move(*Db::open((dir_ / "rows.db").string(), SQLITE_OPEN_READWRITE));
  // The transaction is left open, so the second connection keeps its exclusive lock until it is
  // destroyed at the end of the test.
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE; INSERT INTO prompts(content) VALUES ('x');"));
  auto rows = text_rows(std::move(prepared));
  ASSERT_FALSE(rows);
  // A locked database has its own code, which lets callers tell it from the `store_error` of a
  // failed query.
  EXPECT_EQ(rows.error().code(), "store_busy");
}

}  // namespace rows_test
}  // namespace velto::store

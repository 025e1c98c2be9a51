#include "store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.hpp"

namespace velto::store {
namespace sqlite_test {

Db open_db(const testing::TempDir& dir) {
  auto db = Db::open((dir.path() / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  return std::move(*db);
}

TEST(StatementCache, LendsTheKeptStatementResetAndUnbound) {
  testing::TempDir dir;
  Db db = open_db(dir);
  const char* sql = "SELECT v, ?1 FROM t ORDER BY v";
  sqlite3_stmt* first = nullptr;
  {
    auto s = Stmt::prepare_cached(db, sql);
    ASSERT_TRUE(s);
    first = s->get();
    ASSERT_TRUE(s->bind(1, std::int64_t{7}));
    ASSERT_TRUE(s->step().value());  // left after the first row
    // The same text while the first is on loan: a statement of its own.
    auto other = Stmt::prepare_cached(db, sql);
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), first);
  }
  auto again = Stmt::prepare_cached(db, sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first);
  // Back at the first row, and the old binding is gone.
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->column_int64(0), 1);
  EXPECT_EQ(again->column_type(1), ColumnType::Null);
}

TEST(StatementCache, ManyTextsAndABorrowerOutlivingItsConnection) {
  testing::TempDir dir;
  Stmt survivor;
  {
    Db db = open_db(dir);
    // More texts than the cache keeps: the oldest idle ones give way and every answer stays right.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 300; ++i) {
        auto s = Stmt::prepare_cached(db, "SELECT count(*) + " + std::to_string(i) + " FROM t");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->step().value());
        EXPECT_EQ(s->column_int64(0), 3 + i);
      }
    }
    auto bad = Stmt::prepare_cached(db, "SELECT nothing FROM nowhere");
    EXPECT_FALSE(bad);
    auto s = Stmt::prepare_cached(db, "SELECT v FROM t");
    ASSERT_TRUE(s);
    survivor = std::move(*s);
    ASSERT_TRUE(survivor.step().value());
    EXPECT_EQ(survivor.column_int64(0), 1);
  }
  // The connection is gone: the statement is now its holder's to finalise (the sanitizers see a
  // double finalise or a connection left open).
  EXPECT_NE(survivor.get(), nullptr);
}

}  // namespace sqlite_test
}  // namespace velto::store

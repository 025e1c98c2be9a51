/*
 * Checks how text becomes double-quoted search terms, using a table of inputs, and how dropping
 * the index triggers of a real SQLite file leaves another trigger firing.
 */
#include "store/collectors.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/schema.hpp"
#include "support/temp_dir.hpp"

namespace velto::store {
namespace collectors_test {

TEST(QuotedTerms, SplitsAtWhiteSpaceAndDropsQuotes) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  // The literals are broken after the \x escapes because b, c and d are hex digits and would be
  // read into them. A quote inside a word is removed without splitting it, so it"s gives "its".
  const std::vector<Case> cases = {
      {"say \"hello\" world", {"\"say\"", "\"hello\"", "\"world\""}},
      {"\"\" \"\"\" ", {}},
      {"", {}},
      {"  \t\n ", {}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d",
       {"\"a\"", "\"b\"", "\"c\"", "\"d\""}},
      {"it\"s caf\xC3\xA9 OR", {"\"its\"", "\"caf\xC3\xA9\"", "\"OR\""}},
      {"x*y NEAR(", {"\"x*y\"", "\"NEAR(\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_terms(c.text), c.terms) << c.text;
}

TEST(DropIndexTriggers, YieldsAllFifteenInOrderEvenWhenAbsent) {
  // Declared before db, so it is destroyed after it.
  testing::TempDir dir;
  auto db = Db::open((dir / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->exec("CREATE TABLE prompts(id INTEGER PRIMARY KEY, content TEXT);"
               "CREATE TABLE log(x);"
               "CREATE TRIGGER prompt_fts_insert AFTER INSERT ON prompts BEGIN INSERT INTO log VALUES (1); END;"
               "CREATE TRIGGER keep_me AFTER INSERT ON prompts BEGIN INSERT INTO log VALUES (2); END;"));
  auto dropped = drop_index_triggers(*db);
  ASSERT_EQ(dropped.size(), 15u);
  // This form of std::equal takes its length from dropped alone, so the size is asserted first.
  EXPECT_TRUE(std::equal(dropped.begin(), dropped.end(), schema::kFullTextTriggers.begin()));
  EXPECT_EQ(dropped.front(), "obs_fts_insert");
  EXPECT_EQ(dropped.back(), "prompt_fts_update");

  // With both triggers in place this row would log 1 and 2.
  ASSERT_TRUE(db->exec("INSERT INTO prompts(content) VALUES ('x')"));
  auto stmt = Stmt::prepare(*db, "SELECT group_concat(x) FROM log");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_bytes(0), "2") << "only the index trigger is gone";
}

}  // namespace collectors_test
}  // namespace velto::store

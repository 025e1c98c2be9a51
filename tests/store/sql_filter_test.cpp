/*
 * Builds SQL conditions from optional values and checks that the numbered placeholders in the text
 * agree with the list of values to bind. A filter adds its condition and its value together,
 * add_value records a value alone and returns its number, and prepare_bound then binds the list in
 * order. The clause starts with " AND", so it has to follow an existing WHERE condition.
 */
#include "store/sql_filter.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.hpp"

namespace velto::store {
namespace sql_filter_test {

TEST(SqlFilter, PlaceholdersFollowTheValuesInOrder) {
  struct Case {
    std::optional<std::string_view> project;
    std::optional<std::string_view> scope;
    std::string clause;
    int limit_placeholder;
  };
  // An absent filter uses up no number: with only a scope, the scope is ?1 and the limit ?2.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", 1},
      {"velto", std::nullopt, " AND project = ?1", 2},
      {"velto", "personal", " AND project = ?1 AND scope = ?2", 3},
      {std::nullopt, "personal", " AND scope = ?1", 2},
  };
  for (const Case& c : cases) {
    SqlFilter f;
    f.add_equals_filter("project", c.project);
    f.add_scope_filter(c.scope);
    EXPECT_EQ(f.clause(), c.clause);
    EXPECT_EQ(f.add_value(std::int64_t{10}), c.limit_placeholder);
    EXPECT_EQ(f.values().size(), static_cast<std::size_t>(c.limit_placeholder));
  }
}

TEST(SqlFilter, TheTenthValueIsPlaceholderTen) {
  // Ten values take the numbering to two digits, and the next free one is 11.
  SqlFilter f;
  const std::string names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (const std::string& n : names) f.add_equals_filter("s.project", n);
  EXPECT_TRUE(f.clause().ends_with(" AND s.project = ?9 AND s.project = ?10"));
  EXPECT_EQ(f.next_placeholder(), 11);
}

TEST(SqlFilter, BindsItsValuesIntoARealQuery) {
  testing::TempDir dir;
  auto db = Db::open((dir / "f.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->exec("CREATE TABLE observations(id INTEGER PRIMARY KEY, project TEXT, scope TEXT, deleted_at TEXT);"
               "INSERT INTO observations(project, scope) VALUES ('velto', 'project'), ('velto', 'personal'),"
               " ('velto', 'project'), ('other', 'project'), ('Velto', 'project');"));
  // Of the five rows only 1 and 3 match: 2 has another scope, 4 another project, and 5 differs in
  // case, so the comparison is case-sensitive.
  const std::string project = "velto";
  const std::string scope = "project";
  const std::int64_t limit = 5;
  SqlFilter f;
  f.add_equals_filter("project", project);
  f.add_scope_filter(scope);
  const int n = f.add_value(limit);
  const std::string sql =
      "SELECT id FROM observations WHERE deleted_at IS NULL" + f.clause() + " ORDER BY id LIMIT ?" + std::to_string(n);
  auto stmt = prepare_bound(*db, sql, f.values());
  ASSERT_TRUE(stmt) << stmt.error().debug();
  auto ids = integer_rows(std::move(*stmt));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 3}));

  // A statement whose placeholders outnumber the recorded values fails before it runs.
  auto short_list = prepare_bound(*db, sql + " OFFSET ?4", f.values());
  // The filter recorded three values, project, scope and limit, so ?4 has none.
  ASSERT_FALSE(short_list);
}

}  // namespace sql_filter_test
}  // namespace velto::store

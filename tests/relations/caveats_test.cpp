/*
 * Checks which caveats memories get from the relations stored between them, and how many SQL
 * statements it takes to read them. Each test fills a fresh store with memories and relations and
 * compares the resulting map, which holds an entry only for memories that have a caveat. Most
 * reads go through caveats_of, which puts a statement counter on the connection for the length of
 * one read. The last test calls the query directly because it expects an error.
 */
#include "relations/caveats.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/collectors.hpp"
#include "support/memory_store.hpp"

namespace velto::relations {
namespace caveats_test {

using testing::MemoryStore;
using CaveatMap = std::map<std::string, std::vector<RelationCaveat>>;

// Counts the caveat statements a read runs on the connection.
class StatementCounter {
 public:
  // SQLite keeps the raw this pointer, so the counter must stay at one address while it is
  // registered. A connection has a single trace callback; registering another one replaces this
  // one.
  explicit StatementCounter(store::Db& db) : db_(db) {
    sqlite3_trace_v2(db_.get(), SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
  }
  // An empty event mask turns tracing off. Without this the next statement on the connection would
  // call into a destroyed object.
  ~StatementCounter() { sqlite3_trace_v2(db_.get(), 0, nullptr, nullptr); }
  int count() const { return count_; }

 private:
  // For this event SQLite passes the statement's SQL text as the last argument. Only text with
  // this exact beginning is counted, so if the caveat query is reworded the prefix must follow, or
  // the counts drop to 0.
  static int on_statement(unsigned, void* self, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)).starts_with("SELECT r.relation")) {
      ++static_cast<StatementCounter*>(self)->count_;
    }
    return 0;
  }
  store::Db& db_;
  int count_ = 0;
};

// The counter is declared after use and so is destroyed first, which ends the tracing while the
// connection is still held. On an error the result is a map with the key <error>, which equals no
// map a test expects, not even the empty one.
CaveatMap caveats_of(MemoryStore& m, const std::vector<std::string>& ids, int* statements = nullptr) {
  auto use = m.store().use();
  StatementCounter counter(use.db());
  auto v = query_relation_caveats(use.db(), ids);
  EXPECT_TRUE(v) << v.error().debug();
  if (statements) *statements = counter.count();
  return v.value_or(CaveatMap{{"<error>", {}}});
}

TEST(RelationCaveats, SupersedesAndConflictsBetweenLiveMemories) {
  MemoryStore m;
  const std::int64_t a = m.add_memory("obs-a", "p", "A newer");
  const std::int64_t b = m.add_memory("obs-b", "p", "B older");
  const std::int64_t c = m.add_memory("obs-c", "p", "C contradicts");
  m.add_relation("rel-1", "obs-a", "obs-b", "supersedes", "judged");
  m.add_relation("rel-2", "obs-b", "obs-c", "conflicts_with", "judged");

  // B is superseded and contradicted, in relation row order; A, the newer word, gets nothing.
  EXPECT_EQ(
      caveats_of(m, {"obs-a", "obs-b", "obs-c"}),
      (CaveatMap{{"obs-b", {{CaveatKind::SupersededBy, a, "A newer"}, {CaveatKind::ConflictsWith, c, "C contradicts"}}},
                 {"obs-c", {{CaveatKind::ConflictsWith, b, "B older"}}}}));
  // Only the memories asked about get caveats; an id given twice gets them once.
  EXPECT_EQ(caveats_of(m, {"obs-c", "obs-c"}), (CaveatMap{{"obs-c", {{CaveatKind::ConflictsWith, b, "B older"}}}}));
  EXPECT_EQ(caveat_kind_word(CaveatKind::SupersededBy), "superseded_by");
  EXPECT_EQ(caveat_kind_word(CaveatKind::ConflictsWith), "conflicts_with");

  // A soft-deleted end silences every relation it is part of.
  m.soft_delete("obs-a");
  // Each relation has now lost one end, rel-1 its source and rel-2 its target. That leaves obs-b
  // without caveats although it is still live itself.
  m.soft_delete("obs-c");
  EXPECT_EQ(caveats_of(m, {"obs-a", "obs-b", "obs-c"}), CaveatMap{});
}

// The right word with the wrong status and the wrong word with the right status must both be
// ignored. All seven relations join the same pair, so a single one that counted would make the map
// non-empty.
TEST(RelationCaveats, OnlyJudgedSupersedesAndConflictsCount) {
  MemoryStore m;
  m.add_memory("obs-a", "p");
  m.add_memory("obs-b", "p");
  // Gives every relation its own id, rel-0 to rel-6.
  int n = 0;
  for (const auto& [word, status] : std::vector<std::pair<const char*, const char*>>{{"supersedes", "pending"},
                                                                                     {"conflicts_with", "orphaned"},
                                                                                     {"related", "judged"},
                                                                                     {"compatible", "judged"},
                                                                                     {"scoped", "judged"},
                                                                                     {"not_conflict", "judged"},
                                                                                     {"pending", "pending"}}) {
    m.add_relation("rel-" + std::to_string(n++), "obs-a", "obs-b", word, status);
  }
  EXPECT_EQ(caveats_of(m, {"obs-a", "obs-b"}), CaveatMap{});
}

TEST(RelationCaveats, ListsLongerThanABatchTakeOneStatementPer400Ids) {
  MemoryStore m;
  std::vector<std::string> ids;
  // Only the first and the last id get a memory; the 399 between them are unknown and simply yield
  // no caveat. Taken in list order, the related two fall into different batches.
  for (int i = 0; i < 401; ++i) ids.push_back("obs-" + std::to_string(i));
  const std::int64_t first = m.add_memory(ids.front(), "p", "first");
  const std::int64_t last = m.add_memory(ids.back(), "p", "last");
  m.add_relation("rel-1", ids.front(), ids.back(), "conflicts_with", "judged");

  int statements = 0;
  EXPECT_EQ(caveats_of(m, ids, &statements), (CaveatMap{{ids.front(), {{CaveatKind::ConflictsWith, last, "last"}}},
                                                        {ids.back(), {{CaveatKind::ConflictsWith, first, "first"}}}}));
  // 401 ids make one batch of 400 and one of a single id.
  EXPECT_EQ(statements, 2);

  // Exactly 400 ids must still fit one statement, and an empty list must run none.
  ids.resize(400);
  caveats_of(m, ids, &statements);
  EXPECT_EQ(statements, 1);
  caveats_of(m, {}, &statements);
  EXPECT_EQ(statements, 0);
}

// The relation to obs-b is readable, yet its caveat is not returned on its own: a partial answer
// would look like a complete one.
TEST(RelationCaveats, AnUnreadableRowFailsTheWholeRead) {
  MemoryStore m;
  m.add_memory("obs-a", "p");
  m.add_memory("obs-b", "p");
  m.add_memory("obs-c", "p");
  m.add_relation("rel-1", "obs-a", "obs-b", "conflicts_with", "judged");
  m.add_relation("rel-2", "obs-a", "obs-c", "conflicts_with", "judged");
  auto use = m.store().use();
  // The index triggers would refuse the title; without them the row holds a BLOB where text belongs.
  store::drop_index_triggers(use.db());
  // SQLite does not convert a BLOB stored in a text column, so the title keeps the wrong type
  // until it is read.
  ASSERT_TRUE(store::execute(use.db(), "UPDATE observations SET title = CAST('x' AS BLOB) WHERE sync_id = 'obs-c'"));
  // The damaged memory is not asked for. Its title is needed because the caveat for obs-a names
  // the other end.
  const std::vector<std::string> ids = {"obs-a"};
  auto v = query_relation_caveats(use.db(), ids);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), store::StoreError::Kind::Database);
}

}  // namespace caveats_test
}  // namespace velto::relations

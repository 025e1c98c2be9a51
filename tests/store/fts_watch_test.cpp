// The watch over the memories' full-text index: the rows this connection's writes change, as a
// reader keeping its place in the record sees them, and the generation that tells another
// connection's change to the index from its changes elsewhere.
#include "store/fts_watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "search/store_open.hpp"
#include "support/search_store.hpp"

namespace velto::store {
namespace fts_watch_test {

using testing::SearchStore;

struct WatchedStore : SearchStore {
  WatchedStore() {
    for (int i = 0; i < 6; ++i) ids.push_back(add("cache merge " + std::to_string(i), "note"));
    auto use = store().use();
    auto started = store().start_fts_watch(use.db());
    EXPECT_TRUE(started) << started.error().debug();
    watch = started.value_or(nullptr);
    EXPECT_TRUE(watch->look(use.db()));
  }
  std::vector<std::int64_t> since(FtsWatch::Mark mark) {
    const auto changed = watch->changed_since(mark);
    EXPECT_TRUE(changed);
    return changed ? std::vector<std::int64_t>(changed->begin(), changed->end()) : std::vector<std::int64_t>{};
  }
  std::uint64_t look() {
    auto use = store().use();
    EXPECT_TRUE(watch->look(use.db()));
    return watch->generation();
  }
  std::vector<std::int64_t> ids;
  FtsWatch* watch = nullptr;
};

TEST(FtsWatch, RecordsTheRowsWhoseIndexedTextChanged) {
  WatchedStore s;
  const std::int64_t a = s.ids[1], b = s.ids[2], c = s.ids[3];
  struct Case {
    const char* what;
    std::function<void()> write;
    std::vector<std::int64_t> recorded;
  };
  const std::vector<Case> cases = {
      {"a title revised", [&] { s.exec("UPDATE observations SET title = 'wal' WHERE id = ?1", {a}); }, {a}},
      {"a column outside the index", [&] { s.exec("UPDATE observations SET pinned = 1 WHERE id = ?1", {b}); }, {}},
      {"a soft delete", [&] { s.soft_delete(b); }, {}},
      {"the project, which the index holds",
       [&] { s.exec("UPDATE observations SET project = 'elsewhere' WHERE id = ?1", {b}); },
       {b}},
      {"a row deleted", [&] { s.exec("DELETE FROM observations WHERE id = ?1", {c}); }, {c}},
      {"two rows in one statement",
       [&] {
         s.exec("UPDATE observations SET content = content || ' x' WHERE id IN (?1, ?2)", {a, b});
       },
       {a, b}},
      {"a rolled-back revision, recorded all the same",
       [&] {
         s.exec("BEGIN");
         s.exec("UPDATE observations SET topic_key = 't' WHERE id = ?1", {b});
         s.exec("ROLLBACK");
       },
       {b}},
      {"a prompt", [&] { s.exec("INSERT INTO prompts (session_id, content) VALUES ('s-1', 'cache')"); }, {}},
  };
  for (const Case& c : cases) {
    const FtsWatch::Mark mark = s.watch->mark();
    c.write();
    EXPECT_EQ(s.since(mark), c.recorded) << c.what;
  }
  // A memory added is recorded too: a reader tells it from the rows it already holds.
  const FtsWatch::Mark mark = s.watch->mark();
  const std::int64_t added = s.add("vacuum");
  EXPECT_EQ(s.since(mark), std::vector<std::int64_t>{added});
}

TEST(FtsWatch, AReaderTooFarBehindTheRecordIsToldSo) {
  WatchedStore s;
  const FtsWatch::Mark mark = s.watch->mark();
  // Every row rewritten by the index's rebuilds: more than the record keeps.
  for (std::size_t i = 0; i <= FtsWatch::kMostRecorded / s.ids.size(); ++i) {
    s.exec("INSERT INTO observations_fts (observations_fts) VALUES ('rebuild')");
  }
  EXPECT_FALSE(s.watch->changed_since(mark));
  EXPECT_TRUE(s.watch->changed_since(s.watch->mark()));
}

TEST(FtsWatch, TheGenerationMovesOnWhenAnotherConnectionChangesTheIndex) {
  WatchedStore s;
  StoreOptions options;
  options.database_path = s.dir() / "velto.db";
  auto other = search::open_store(std::move(options));
  ASSERT_TRUE(other) << other.error().debug();
  const auto other_exec = [&](std::string_view sql) {
    auto use = other->use();
    ASSERT_TRUE(execute(use.db(), sql));
  };
  std::uint64_t generation = s.look();
  EXPECT_EQ(s.look(), generation) << "nothing changed";

  s.exec("UPDATE observations SET title = 'wal' WHERE id = ?1", {s.ids[0]});
  EXPECT_EQ(s.look(), generation) << "this connection's own change is in the record";

  other_exec("INSERT INTO prompts (session_id, content) VALUES ('s-1', 'cache')");
  other_exec("UPDATE observations SET pinned = 1 WHERE id = 1");
  EXPECT_NE(s.look(), generation) << "a memory's update rewrites its index rows, which the records show";
  generation = s.watch->generation();

  other_exec("INSERT INTO prompts (session_id, content) VALUES ('s-1', 'cache')");
  EXPECT_EQ(s.look(), generation) << "a prompt is outside the memories' index";

  other_exec("UPDATE observations SET title = 'vacuum' WHERE id = 2");
  EXPECT_NE(s.look(), generation);
  generation = s.watch->generation();

  // Another connection committed and this one wrote the index between two looks: the records
  // cannot tell whose change they show.
  other_exec("INSERT INTO prompts (session_id, content) VALUES ('s-1', 'cache')");
  s.exec("UPDATE observations SET title = 'wal' WHERE id = ?1", {s.ids[4]});
  EXPECT_NE(s.look(), generation);
}

}  // namespace fts_watch_test
}  // namespace velto::store

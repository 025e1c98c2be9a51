/*
 * Runs the background vector backfill against a temporary database and checks that it waits for
 * the embedding model, fills the backlog, and stops or ends cleanly. The worker opens its own
 * store from the options, on the same database file the fixture writes, so progress is seen only
 * from outside, through passes() and a count of vector rows. The tests therefore poll with an
 * upper bound instead of waiting on a signal.
 */
#include "semantic/backfill_worker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "memory/memory_fixture.hpp"
#include "semantic/model.hpp"
#include "semantic/vectors.hpp"
#include "support/model_fixture.hpp"

namespace velto::semantic {
namespace {

using namespace std::chrono_literals;

class BackfillWorkerTest : public testing::MemoryTest {
 protected:
  store::StoreOptions options() const {
    store::StoreOptions o;
    o.database_path = db.dir() / "velto.db";
    return o;
  }
  void add_memories(int n) {
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) INSERT INTO observations "
            "(session_id, type, title, content, project, scope) SELECT 's1', 'bugfix', 'memory ' || i, 'sqlite "
            "table', 'app', 'project' FROM n",
            {n});
  }
  // A long memory has one row per window, so counting ordinal 0 alone counts memories, not
  // windows.
  std::int64_t covered() { return db.integer("SELECT COUNT(*) FROM observation_vectors WHERE ordinal = 0"); }
};

TEST_F(BackfillWorkerTest, FillsTheBacklogOnceTheModelIsLoadedAndStopsAtOnce) {
  testing::copy_fixture_model(db.dir() / "model");
  // 300 is more than one batch of 256, so the backlog needs a second pass.
  add_memories(300);
  BackfillTiming quick{.batch = 256, .busy_pause = 10ms, .idle_pause = 50ms};
  auto worker = BackfillWorker::start(options(), quick);
  ASSERT_TRUE(worker) << worker.error();
  // Nothing in the process has loaded the model yet, so the passes do nothing.
  for (int i = 0; i < 200 && (*worker)->passes() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE((*worker)->passes(), 3u);
  EXPECT_EQ(covered(), 0);

  ASSERT_TRUE(load_embedding_model(db.dir(), std::nullopt));
  for (int i = 0; i < 1000 && covered() < 300; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(covered(), 300);

  // Stopping while it pauses its long idle pause ends it at once.
  auto slow = BackfillWorker::start(options(), BackfillTiming{.idle_pause = 60s});
  ASSERT_TRUE(slow);
  // Gives the thread time to reach its pause; a stop that waited out the 60 s would miss the 2 s
  // limit below.
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  (*slow)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  (*worker)->stop();
  (*worker)->stop();
}

TEST_F(BackfillWorkerTest, AStoreThatCannotBeOpenedEndsTheThreadAlone) {
  store::StoreOptions bad;
  bad.database_path = db.dir() / "velto.db" / "not-a-directory" / "x.db";
  auto worker = BackfillWorker::start(bad);
  // The store is opened on the worker's thread, so start succeeds and the failure shows only as a
  // pass count that stays 0.
  ASSERT_TRUE(worker);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*worker)->passes(), 0u);
  (*worker)->stop();
}

}  // namespace
}  // namespace velto::semantic

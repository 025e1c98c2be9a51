/*
 * Runs the background workers for real, one syncing with a cloud server and one filling in vectors
 * for stored memories, and checks when each starts, what it achieves and how soon it stops. A test
 * spawns a worker on a store path, waits for an effect it can see from outside, then moves the
 * worker into its stop function and times that call. The time bounds are derived from the pause or
 * time limit that an unnoticed stop would have to sit out.
 */
#include "cli/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/config.hpp"
#include "memory/memory_fixture.hpp"
#include "semantic/vectors.hpp"
#include "support/cli_sandbox.hpp"
#include "support/git_repo.hpp"
#include "support/model_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/sync_server.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace velto::cli {
namespace workers_test {

using namespace std::chrono_literals;
using testing::ScopedEnv;

class Workers : public ::testing::Test {
 protected:
  store::StoreOptions options() const {
    store::StoreOptions o;
    o.database_path = dir_.path() / "velto.db";
    return o;
  }
  std::filesystem::path cloud() const { return dir_.path() / "cloud.json"; }

  testing::TempDir dir_;
  // Both variables are overridden for the whole fixture, so a server or token set in the
  // environment of whoever runs the tests cannot change which rows start a thread.
  ScopedEnv server_{"VELTO_CLOUD_SERVER", std::nullopt};
  ScopedEnv token_{"VELTO_CLOUD_TOKEN", std::nullopt};
};

TEST_F(Workers, AutosyncStartsOnlyForAnEnabledCompleteConfiguration) {
  struct Case {
    std::optional<std::string> file;  // absent: no cloud.json
    std::optional<std::string> env_server;
    bool started;
  };
  // Starting takes an enabled file, a project that is not blank and a server from the file or the
  // environment. The two rows with an empty server differ only in the variable: without it nothing
  // starts, with it the same file is complete.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "http://127.0.0.1:9", false},  // the environment alone never enables it
      {R"({"enabled":false,"server":"http://127.0.0.1:9","token":"t","projects":["a"]})", std::nullopt, false},
      {R"({"enabled":true,"server":"http://127.0.0.1:9","token":"t","projects":["  "]})", std::nullopt, false},
      {R"({"enabled":true,"server":"","token":"t","projects":["a"]})", std::nullopt, false},
      {R"({"enabled":true,"server":"","token":"t","projects":["a"]})", "http://127.0.0.1:9", true},
      {R"({"enabled":true,"server":"http://127.0.0.1:9","token":"t","projects":["a"]})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Clears what the previous row wrote, so a row without a file means no file wherever it stands
    // in the table.
    std::filesystem::remove(cloud());
    if (c.file) testing::write_file(cloud(), *c.file);
    ScopedEnv server("VELTO_CLOUD_SERVER", c.env_server);
    auto worker = spawn_autosync_thread(options(), cloud());
    // The result has two layers: the outer one fails when the configuration cannot be read, the
    // inner one is empty when there is nothing to start. A disabled or missing configuration is
    // therefore a success without a worker.
    ASSERT_TRUE(worker) << worker.error().message();
    EXPECT_EQ(worker->has_value(), c.started) << c.file.value_or("no file");
    if (*worker) {
      // The thread's first tick fails on the closed port; the stop must not wait out its poll interval.
      const auto took = testing::time_of([&] { stop_background_worker(std::move(**worker)); });
      EXPECT_LT(took, testing::halfway(0s, 0s, std::chrono::seconds(cloud::effective_poll_interval({}))));
    }
  }
  // Unlike a missing file, one that does not parse is an error, and the message names its path.
  testing::write_file(cloud(), "{not json");
  auto refused = spawn_autosync_thread(options(), cloud());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "parse " + cloud().string());
}

TEST_F(Workers, BackfillRunsBatchesAndStopsWithinItsCheckInterval) {
  std::atomic<int> batches{0};
  // The batch reports 0 rows done, which sends the thread into its long idle pause; that pause is
  // what the stop below has to cut short. It runs on the worker's thread, hence the atomic
  // counter.
  auto worker = spawn_backfill_thread(options(), [&](store::Store&, std::uint64_t limit) {
    EXPECT_EQ(limit, kBackfillBatch);
    ++batches;
    return std::expected<std::uint64_t, store::StoreError>(0);
  });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(testing::eventually([&] { return batches.load() > 0; }));
  EXPECT_EQ(batches.load(), 1);  // an idle batch pauses 30 s before the next
  // The stop is seen at the next check, not at the end of the pause.
  const auto took = testing::time_of([&] { stop_backfill_worker(std::move(*worker)); });
  EXPECT_LT(took, testing::halfway(0s, kBackfillStopCheck, kBackfillIdlePause));
}

TEST_F(Workers, BackfillThatCannotOpenItsStoreEndsAtOnce) {
  store::StoreOptions o = options();
  // The relative path is what makes the store fail to open. The spawn still succeeds, so the
  // failure shows only in the batch never being called and in the stop returning at once.
  o.database_path = "relative.db";
  auto worker = spawn_backfill_thread(o, [](store::Store&, std::uint64_t) {
    ADD_FAILURE() << "no batch without a store";
    return std::expected<std::uint64_t, store::StoreError>(0);
  });
  ASSERT_TRUE(worker);
  const auto took = testing::time_of([&] { stop_backfill_worker(std::move(*worker)); });
  EXPECT_LT(took, testing::halfway(0s, 0s, kBackfillIdlePause));
}

// The real batch on a real store with the test model: nothing until the process has loaded the
// model, then the backlog in batches of 256 with the short pause between them.
class BackfillOfVectors : public testing::MemoryTest {
 protected:
  store::StoreOptions options() const {
    store::StoreOptions o;
    o.database_path = db.dir() / "velto.db";
    return o;
  }
  // Counts ordinal 0 alone, so rows with higher ordinals cannot inflate the figure and it compares
  // directly with the number of memories.
  std::int64_t covered() { return db.integer("SELECT COUNT(*) FROM observation_vectors WHERE ordinal = 0"); }
};

TEST_F(BackfillOfVectors, FillsTheBacklogOnlyOnceTheModelIsLoaded) {
  testing::copy_fixture_model(db.dir() / "model");
  // Written straight into the table, so the memories arrive without vectors. 300 is more than one
  // batch of 256, which forces a second round.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO observations "
      "(session_id, type, title, content, project, scope) SELECT 's1', 'bugfix', 'memory ' || i, 'sqlite table', "
      "'app', 'project' FROM n");
  {
    auto idle = spawn_backfill_thread(options());
    ASSERT_TRUE(idle);
    // A fixed sleep, because the check is that nothing happens and there is no event to wait for.
    std::this_thread::sleep_for(300ms);
    stop_backfill_worker(std::move(*idle));
    EXPECT_EQ(covered(), 0);  // a server nobody searches or writes through spends nothing
  }
  ASSERT_TRUE(semantic::load_embedding_model(db.dir(), std::nullopt));
  auto worker = spawn_backfill_thread(options());
  ASSERT_TRUE(worker);
  // 256, a pause of 1 s, then the other 44.
  EXPECT_TRUE(testing::eventually([&] { return covered() >= 300; }));
  // The wait above accepts 300 or more; this exact check catches a memory covered twice.
  EXPECT_EQ(covered(), 300);
  const auto took = testing::time_of([&] { stop_backfill_worker(std::move(*worker)); });
  EXPECT_LT(took, testing::halfway(0s, kBackfillStopCheck, kBackfillIdlePause));
}

// Two sandboxes configured for the double, each with its own autosync thread.
class AutosyncThread : public ::testing::Test {
 protected:
  // A poll interval of 1 keeps the wait for convergence short. ASSERT leaves only this helper, not
  // the calling test, which goes on after a failure here.
  void configure(const testing::CliSandbox& box) {
    const auto set = box.run({"cloud", "config", "set", "--server", server_.base(), "--token", "t", "--project", "work",
                              "--poll-interval", "1", "--enable"});
    ASSERT_EQ(set.status, 0) << set.err;
  }
  // Uses the sandbox's own database and configuration paths, so the thread works on the same files
  // as the commands run through the box.
  static std::expected<std::optional<BackgroundWorker>, CliError> spawn(const testing::CliSandbox& box) {
    store::StoreOptions o;
    o.database_path = box.database();
    return spawn_autosync_thread(o, cloud::cloud_config_path(box.data()));
  }
  ScopedEnv server_env_{"VELTO_CLOUD_SERVER", std::nullopt};
  ScopedEnv token_env_{"VELTO_CLOUD_TOKEN", std::nullopt};
  testing::SyncServerDouble server_;
};

TEST_F(AutosyncThread, ConvergesWithoutAManualSyncAndReleasesTheLeaseOnShutdown) {
  server_.allow("t", {"work"});
  testing::CliSandbox a, b;
  configure(a);
  configure(b);
  ASSERT_EQ(a.run({"save", "From a", "pushed in the background"}).status, 0);
  {
    auto thread_a = spawn(a);
    auto thread_b = spawn(b);
    ASSERT_TRUE(thread_a && *thread_a && thread_b && *thread_b);
    // Asks through b's command line: the two sandboxes share only the server double, so the row
    // can get here only by a's push and b's pull.
    EXPECT_TRUE(testing::eventually([&] {
      const auto rows = testing::report_of(b.run({"recent", "--project", "work"}));
      return rows.is_array() && rows.size() == 1 && rows[0]["title"] == "From a";
    }));
    stop_background_worker(std::move(**thread_a));
  }
  const auto status = testing::report_of(a.run({"cloud", "status"}));
  EXPECT_EQ(status["target"]["lifecycle"], "healthy");
  EXPECT_FALSE(status["target"].contains("lease_owner"));
  EXPECT_EQ(status["pending_mutations"], 0);
}

TEST_F(AutosyncThread, AShutdownAbandonsAStalledRequestAtOnce) {
  server_.allow("t", {"work"});
  // Set before the thread starts, so that its first request already stalls.
  server_.set_fault(testing::SyncServerDouble::Fault::Slow);
  testing::CliSandbox a;
  configure(a);
  auto thread = spawn(a);
  ASSERT_TRUE(thread && *thread);
  // Without this wait the stop could come before any request was under way, and the test would
  // pass without showing anything.
  ASSERT_TRUE(testing::eventually([&] { return !server_.requests().empty(); }));
  // Left alone, the stalled request would end only at its time limit of 30 s.
  const auto took = testing::time_of([&] { stop_background_worker(std::move(**thread)); });
  EXPECT_LT(took, testing::halfway(0s, 0s, 30s));
  const auto status = testing::report_of(a.run({"cloud", "status"}));
  EXPECT_FALSE(status["target"].contains("lease_owner"));
  // An abandoned request is not a failure: the next start must not back off.
  EXPECT_NE(status["target"]["lifecycle"], "backoff") << status.dump();
  EXPECT_FALSE(status["target"].contains("backoff_until")) << status.dump();
}

}  // namespace workers_test
}  // namespace velto::cli

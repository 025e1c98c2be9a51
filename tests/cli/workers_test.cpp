#include "cli/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::cli {
namespace {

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
  ScopedEnv server_{"VELTO_CLOUD_SERVER", std::nullopt};
  ScopedEnv token_{"VELTO_CLOUD_TOKEN", std::nullopt};
};

TEST_F(Workers, AutosyncStartsOnlyForAnEnabledCompleteConfiguration) {
  struct Case {
    std::optional<std::string> file;  // absent: no cloud.json
    std::optional<std::string> env_server;
    bool started;
  };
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
    std::filesystem::remove(cloud());
    if (c.file) testing::write_file(cloud(), *c.file);
    ScopedEnv server("VELTO_CLOUD_SERVER", c.env_server);
    auto worker = spawn_autosync_thread(options(), cloud());
    ASSERT_TRUE(worker) << worker.error().message();
    EXPECT_EQ(worker->has_value(), c.started) << c.file.value_or("no file");
    if (*worker) {
      const auto start = std::chrono::steady_clock::now();
      stop_background_worker(std::move(**worker));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
  }
  testing::write_file(cloud(), "{not json");
  auto refused = spawn_autosync_thread(options(), cloud());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "parse " + cloud().string());
}

TEST_F(Workers, BackfillRunsBatchesAndStopsWithinItsCheckInterval) {
  std::atomic<int> batches{0};
  auto worker = spawn_backfill_thread(options(), [&](store::Store&, std::uint64_t limit) {
    EXPECT_EQ(limit, kBackfillBatch);
    ++batches;
    return std::expected<std::uint64_t, store::StoreError>(0);
  });
  ASSERT_TRUE(worker);
  for (int i = 0; i < 200 && batches.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(batches.load(), 1);  // an idle batch pauses 30 s before the next
  const auto start = std::chrono::steady_clock::now();
  stop_backfill_worker(std::move(*worker));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
}

TEST_F(Workers, BackfillThatCannotOpenItsStoreEndsAtOnce) {
  store::StoreOptions o = options();
  o.database_path = "relative.db";
  auto worker = spawn_backfill_thread(o, [](store::Store&, std::uint64_t) {
    ADD_FAILURE() << "no batch without a store";
    return std::expected<std::uint64_t, store::StoreError>(0);
  });
  ASSERT_TRUE(worker);
  const auto start = std::chrono::steady_clock::now();
  stop_backfill_worker(std::move(*worker));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace velto::cli

#include "cli/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud/config.hpp"
#include "support/cli_sandbox.hpp"
#include "support/sync_server.hpp"
#include "sync/target.hpp"

namespace velto::cli {
namespace {

using testing::CliSandbox;
using testing::report_of;
using testing::SyncServerDouble;

cloud::ClientConfig configured(const CliSandbox& box, const SyncServerDouble& server) {
  const auto set = box.run({"cloud", "config", "set", "--server", server.base(), "--token", "t", "--project", "work",
                            "--poll-interval", "1", "--enable"});
  EXPECT_EQ(set.status, 0) << set.err;
  auto config = cloud::load_cloud_config(cloud::cloud_config_path(box.data()));
  EXPECT_TRUE(config);
  return config.value_or(cloud::ClientConfig{});
}

template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(AutosyncThread, ConvergesWithoutAManualSyncAndReleasesTheLeaseOnShutdown) {
  SyncServerDouble server;
  server.allow("t", {"work"});
  CliSandbox a, b;
  const auto config_a = configured(a, server);
  const auto config_b = configured(b, server);
  ASSERT_EQ(a.run({"save", "From a", "pushed in the background"}).status, 0);
  {
    auto thread_a = spawn_autosync_thread(config_a, store::StoreOptions{a.database()});
    auto thread_b = spawn_autosync_thread(config_b, store::StoreOptions{b.database()});
    ASSERT_TRUE(thread_a && thread_b);
    EXPECT_TRUE(eventually([&] {
      const auto rows = report_of(b.run({"recent", "--project", "work"}));
      return rows.is_array() && rows.size() == 1 && rows[0]["title"] == "From a";
    }));
  }
  const auto status = report_of(a.run({"cloud", "status"}));
  EXPECT_EQ(status["target"]["lifecycle"], "healthy");
  EXPECT_FALSE(status["target"].contains("lease_owner"));
  EXPECT_EQ(status["pending_mutations"], 0);
}

TEST(AutosyncThread, AShutdownAbandonsAStalledRequestAtOnce) {
  SyncServerDouble server;
  server.allow("t", {"work"});
  server.set_fault(SyncServerDouble::Fault::slow);
  CliSandbox a;
  const auto config = configured(a, server);
  auto thread = spawn_autosync_thread(config, store::StoreOptions{a.database()});
  ASSERT_TRUE(thread);
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const auto status = report_of(a.run({"cloud", "status"}));
  EXPECT_FALSE(status["target"].contains("lease_owner"));
}

TEST(AutosyncThread, StartsOnlyForARunnableConfiguration) {
  cloud::ClientConfig config;
  config.server = "http://127.0.0.1:9";
  config.token = "t";
  config.projects = {"work"};
  EXPECT_EQ(spawn_autosync_thread(config, store::StoreOptions{"/nonexistent/velto.db"}), nullptr);
}

}  // namespace
}  // namespace velto::cli

#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each lock_file opens the file anew, so a second lock in this process contends like another
// process would.
TEST(FileLock, ASecondHolderWaitsUntilTheFirstLetsGoOrItsDeadlinePasses) {
  testing::TempDir dir;
  const auto path = dir / "velto.db.lock";
  std::optional<FileLock> first;
  {
    auto taken = lock_file(path, Clock::now());
    ASSERT_TRUE(taken) << taken.error().message;
    first = std::move(*taken);
  }

  const auto start = Clock::now();
  auto refused = lock_file(path, start + 150ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LockError::Kind::TimedOut);
  EXPECT_GE(Clock::now() - start, 150ms);

  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    first.reset();
  });
  auto waited = lock_file(path, Clock::now() + 5s);
  release.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));

  auto no_dir = lock_file(dir / "missing" / "x.lock", Clock::now());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, LockError::Kind::Unavailable);
}

}  // namespace
}  // namespace velto::platform

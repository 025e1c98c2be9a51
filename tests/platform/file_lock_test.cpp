#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace velto::platform {
namespace file_lock_test {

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
  auto waited = lock_file(path, Clock::now() + testing::kHangGuard);
  release.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));

  auto no_dir = lock_file(dir / "missing" / "x.lock", Clock::now());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, LockError::Kind::Unavailable);
}

// Users share their slots; a claim takes the free ones and names the others, and keeps new users
// waiting until it lets go. A user that waited for a claim that removed the file locks the file
// made anew, since a lock on the removed one would guard nothing.
TEST(FileLock, SlotsAreSharedByUsersAndClaimedByOne) {
  testing::TempDir dir;
  const auto path = dir / "velto.db.in-use";
  auto hold = [&](std::size_t slot) {
    auto lock = lock_slot_shared(path, slot, Clock::now());
    EXPECT_TRUE(lock) << lock.error().message;
    return lock ? std::optional<FileLock>(std::move(*lock)) : std::nullopt;
  };
  auto claim = [&] {
    auto slots = claim_slots(path, 3);
    EXPECT_TRUE(slots) << slots.error().message;
    return slots ? std::optional<SlotClaim>(std::move(*slots)) : std::nullopt;
  };
  std::vector<std::optional<FileLock>> users;
  for (std::size_t slot : {0, 0, 2}) users.push_back(hold(slot));
  EXPECT_EQ(claim()->taken, (std::vector<std::size_t>{0, 2}));
  users.clear();

  auto whole = claim();
  EXPECT_TRUE(whole->taken.empty());
  auto refused = lock_slot_shared(path, 1, Clock::now() + 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LockError::Kind::TimedOut);

  std::thread remove([&] {
    std::this_thread::sleep_for(100ms);
    std::filesystem::remove(path);
    whole.reset();
  });
  auto waited = lock_slot_shared(path, 1, Clock::now() + testing::kHangGuard);
  remove.join();
  ASSERT_TRUE(waited) << waited.error().message;
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(claim()->taken, std::vector<std::size_t>{1});
}

}  // namespace file_lock_test
}  // namespace velto::platform

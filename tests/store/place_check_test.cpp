// The look at a store's place that the open store carries: a copy of its options (what the
// servers' background workers open with) opens the store the look saw without looking again, but
// only that very file; a store gone since is made anew and looked at again, and a store put there
// since a look that found none is looked at before anything of it is read.

#include "store/place_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/fs.hpp"
#include "search/store_open.hpp"
#include "store/store.hpp"
#include "support/new_memory.hpp"
#include "support/other_user.hpp"
#include "support/store_count.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing::place_check_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kEveryUserWrites = "can be written by every user of this machine";

store::StoreOptions options_for(const fs::path& path) {
  store::StoreOptions o;
  o.database_path = path;
  return o;
}

store::Store open_ok(store::StoreOptions options) {
  auto opened = search::open_store(std::move(options));
  // Thrown so that the test fails here rather than touching a store that is not there.
  if (!opened) throw std::runtime_error("open_store failed: " + opened.error().debug());
  return std::move(*opened);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::int64_t memories_in(const fs::path& database) { return count_in(database, "SELECT count(*) FROM observations"); }

// A data directory of this user's alone, and a store in it that was opened once (and closed,
// which folds its log into the file): `kept` are the options that store kept, its look among them.
class CarriedPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    store::Store first = open_ok(options_for(database_));
    kept_ = first.options();
    ASSERT_TRUE(store::place_of(kept_.place, database_));
    ASSERT_TRUE(kept_.place->check.store);
  }

  // A store with one memory, made in a directory of its own, for putting in the place of another.
  fs::path store_elsewhere(const std::string& name) {
    const fs::path other = root_ / name;
    fs::create_directory(other);
    store::Store made = open_ok(options_for(other / "velto.db"));
    NewMemory().title("Planted").insert(made);
    return other / "velto.db";
  }

  TempDir root_;
  fs::path dir_ = root_ / "data";
  fs::path database_ = dir_ / "velto.db";
  store::StoreOptions kept_;
};

// The data directory opened to readers after the look: a look would make it private again, as a
// fresh open does, so a copy of the options that leaves it as it is looked at nothing.
TEST_F(CarriedPlace, ACopyOfTheOptionsOpensTheStoreTheLookSawWithoutLookingAgain) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  {
    store::Store again = open_ok(kept_);
    EXPECT_EQ(again.options().place, kept_.place) << "the look was not carried";
    EXPECT_EQ(mode_of(dir_), 0755u) << "the open looked again";
  }
  open_ok(options_for(database_));
  EXPECT_EQ(mode_of(dir_), 0700u) << "a fresh open's look makes a directory of velto's files private";
}

TEST_F(CarriedPlace, AStoreRenamedOverTheOneTheLookSawIsRefusedAndNotWritten) {
  const fs::path planted = store_elsewhere("other");
  fs::rename(planted, database_);

  auto opened = search::open_store(kept_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), store::StoreError::Kind::UnsafePlace);
  EXPECT_EQ(opened.error().message(),
            platform::path_text(database_) + " was replaced while velto was opening it; nothing was written");
  EXPECT_EQ(memories_in(database_), 1);
}

// Whether the new store's place is looked at shows in what that look does: it refuses a directory
// every user may write, and makes one of velto's files alone private.
TEST_F(CarriedPlace, AStoreGoneSinceTheLookIsMadeAnewAndLookedAtAgain) {
  fs::remove(database_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto refused = search::open_store(kept_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::UnsafePlace);
  EXPECT_THAT(refused.error().message(), HasSubstr(platform::path_text(dir_) + " " + kEveryUserWrites));

  fs::remove(database_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  store::Store anew = open_ok(kept_);
  EXPECT_NE(anew.options().place, kept_.place);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(memories_in(database_), 0);
}

// A look at an empty data directory, then a store put there: one others may read is made private
// before it is opened, and one every user may write is refused by the look, not only found to
// differ from nothing.
TEST_F(CarriedPlace, AStorePutThereSinceALookThatFoundNoneIsLookedAtBeforeItIsRead) {
  fs::remove(database_);
  struct Case {
    const char* name;
    mode_t mode;
    bool refused;
  };
  for (const Case& c : {Case{"others may read it", 0644, false}, Case{"every user may write it", 0646, true}}) {
    SCOPED_TRACE(c.name);
    store::StoreOptions options = options_for(database_);
    options.place = store::look_at_place(database_);
    ASSERT_FALSE(options.place->check.store);
    const fs::path planted = store_elsewhere(std::string("put-") + (c.refused ? "open" : "readable"));
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    fs::rename(planted, database_);

    if (auto opened = search::open_store(options); c.refused) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), store::StoreError::Kind::UnsafePlace);
      EXPECT_THAT(opened.error().message(), HasSubstr(platform::path_text(database_) + " " + kEveryUserWrites));
    } else {
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_EQ(mode_of(database_), 0600u);
    }
    fs::remove(database_);
  }
}

// The same for a store that is only read: another user's data directory, empty when it was looked
// at, and a store put there that every user may write.
TEST_F(CarriedPlace, AStorePutInAnotherUsersDirectorySinceALookThatFoundNoneIsLookedAtBeforeItIsRead) {
  if (const auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  fs::remove(database_);
  ASSERT_EQ(::chown(dir_.c_str(), OtherUser::kId, OtherUser::kId), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  store::StoreOptions options = options_for(database_);
  options.read_only_when_unwritable = true;
  options.place = store::look_at_place(database_);
  ASSERT_TRUE(options.place->check.not_owned);
  ASSERT_FALSE(options.place->check.store);
  const fs::path planted = store_elsewhere("theirs");
  ASSERT_EQ(::chown(planted.c_str(), OtherUser::kId, OtherUser::kId), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0646), 0);
  fs::rename(planted, database_);

  auto opened = search::open_store(options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), store::StoreError::Kind::UnsafePlace);
  EXPECT_THAT(opened.error().message(), HasSubstr(platform::path_text(database_) + " " + kEveryUserWrites));
}

}  // namespace velto::testing::place_check_test

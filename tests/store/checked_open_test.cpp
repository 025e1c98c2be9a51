// The store velto opens is the one whose place it checked: a file renamed over the store after the
// check, or a log planted beside it, is refused with nothing written to either file, by the real
// binary held at its pause point between the check and the open, and by the open itself in
// process.

#include "store/checked_open.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/cli_sandbox.hpp"
#include "support/other_user.hpp"
#include "support/pause_point.hpp"
#include "support/run_velto.hpp"
#include "support/store_count.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing::checked_open_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kPausePoint = "store-opening";
constexpr const char* kCountMemories = "SELECT count(*) FROM observations";

std::int64_t memories_in(const fs::path& database) { return count_in(database, kCountMemories); }

// A store of one memory made by the binary in a sandbox of its own, folded into its one file (the
// last connection to close takes the log in and removes it).
fs::path store_with_one_memory(const CliSandbox& box, const std::string& title) {
  const VeltoRun saved = box.run({"save", title, "The memory " + title + " says what it says"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_FALSE(fs::exists(box.database().string() + "-wal"));
  return box.database();
}

void make_nobodys(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), OtherUser::kId, OtherUser::kId), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// `velto args…` in the sandbox, stopped at the store's open until the test lets it go.
VeltoRun run_held(const CliSandbox& box, const std::vector<std::string>& args, const PausePoint& pause,
                  const std::function<void()>& while_held) {
  std::vector<std::string> words{"--data-dir", box.data().string()};
  words.insert(words.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = box.work();
  options.env = {{"HOME", box.home().string()}, pause.env()};
  VeltoChild child(words, options);
  VeltoRun run;
  if (!pause.wait_reached()) {
    ADD_FAILURE() << "velto never reached its pause point " << kPausePoint;
    pause.release();
  } else {
    while_held();
    pause.release();
  }
  run.status = child.wait();
  run.err = child.rest_of_stderr();
  return run;
}

std::string replaced_message(const fs::path& database) {
  return platform::path_text(database) + " was replaced while velto was opening it; nothing was written";
}

struct SwappedIn {
  const char* name;
  bool nobodys;  // another user's store that every user may write
};

class SwappedStore : public ::testing::TestWithParam<SwappedIn> {};

TEST_P(SwappedStore, ASaveRefusesTheStoreRenamedOverTheCheckedOneAndWritesNeither) {
  if (GetParam().nobodys) {
    if (auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  }
  CliSandbox box;
  CliSandbox other;
  const fs::path database = store_with_one_memory(box, "Checked");
  const fs::path planted = box.data() / "planted.db";
  fs::rename(store_with_one_memory(other, "Planted"), planted);
  if (GetParam().nobodys) make_nobodys(planted, 0777);
  const fs::path kept = box.data() / "kept.db";
  const fs::path pause_dir = box.root() / "pause";
  fs::create_directories(pause_dir);
  const PausePoint pause(kPausePoint, pause_dir);

  const VeltoRun save = run_held(box, {"save", "Second", "The second memory must land nowhere"}, pause, [&] {
    fs::rename(database, kept);
    fs::rename(planted, database);
  });

  EXPECT_NE(save.status, 0);
  EXPECT_THAT(save.err, HasSubstr(replaced_message(database)));
  EXPECT_EQ(memories_in(database), 1) << "the swapped-in store took the memory";
  EXPECT_EQ(memories_in(kept), 1) << "the checked store changed";
}

INSTANTIATE_TEST_SUITE_P(CheckedOpen, SwappedStore,
                         ::testing::Values(SwappedIn{"OwnStore", false}, SwappedIn{"NobodysOpenStore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user's store is only read, and what is read is that store, not one put in its place.
TEST(CheckedOpen, AReadOfAnotherUsersStoreRefusesTheStoreRenamedOverIt) {
  if (auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  CliSandbox other;
  const fs::path database = store_with_one_memory(box, "Checked");
  const fs::path planted = box.data() / "planted.db";
  fs::rename(store_with_one_memory(other, "Planted"), planted);
  for (const fs::path& path : {box.data(), database, planted}) {
    ASSERT_EQ(::chown(path.c_str(), OtherUser::kId, OtherUser::kId), 0) << path;
  }
  ASSERT_EQ(box.run({"stats"}).status, 0) << "another user's store is read as it is";
  const fs::path pause_dir = box.root() / "pause";
  fs::create_directories(pause_dir);
  const PausePoint pause(kPausePoint, pause_dir);

  const VeltoRun stats = run_held(box, {"stats"}, pause, [&] { fs::rename(planted, database); });

  EXPECT_NE(stats.status, 0);
  EXPECT_THAT(stats.err, HasSubstr(replaced_message(database)));
}

struct PlantedLog {
  const char* name;
  // Makes `log` beside the store from the file `planted` kept elsewhere.
  std::function<void(const fs::path& planted, const fs::path& log)> plant;
  const char* why;
  bool needs_root;
};

class PlantedCompanion : public ::testing::TestWithParam<PlantedLog> {};

TEST_P(PlantedCompanion, ASaveRefusesTheLogAndWritesNothingIntoIt) {
  if (GetParam().needs_root) {
    if (auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  }
  CliSandbox box;
  const fs::path database = store_with_one_memory(box, "Checked");
  const fs::path planted = box.root() / "elsewhere";
  std::ofstream(planted).flush();
  ASSERT_EQ(::chmod(planted.c_str(), 0600), 0);
  const fs::path log = database.string() + "-wal";
  // Planted after the place check has looked at the directory (which refuses such a log by its
  // name), so that it is the open that meets it.
  const fs::path pause_dir = box.root() / "pause";
  fs::create_directories(pause_dir);
  const PausePoint pause(kPausePoint, pause_dir);

  const VeltoRun save = run_held(box, {"save", "Second", "The second memory must land nowhere"}, pause,
                                 [&] { GetParam().plant(planted, log); });

  EXPECT_NE(save.status, 0);
  EXPECT_THAT(save.err, HasSubstr(platform::path_text(log) + " beside the store " + GetParam().why));
  EXPECT_THAT(save.err, HasSubstr("nothing was written"));
  EXPECT_EQ(fs::file_size(log), 0u) << "the memory went into the planted file";
  fs::remove(log);
  EXPECT_EQ(memories_in(database), 1);
}

INSTANTIATE_TEST_SUITE_P(CheckedOpen, PlantedCompanion,
                         ::testing::Values(PlantedLog{"HardLinked",
                                                      [](const fs::path& planted, const fs::path& log) {
                                                        fs::create_hard_link(planted, log);
                                                      },
                                                      "has another name as well", false},
                                           PlantedLog{"NobodysOpenFile",
                                                      [](const fs::path& planted, const fs::path& log) {
                                                        fs::copy_file(planted, log);
                                                        make_nobodys(log, 0666);
                                                      },
                                                      "belongs to nobody, another user", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The open itself, in process, on the read-only flags a store that cannot be written is read with.
class ReadOnlyOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = store_with_one_memory(box_, "Checked");
    replacement_ = store_with_one_memory(other_, "Planted");
  }

  static constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  CliSandbox box_;
  CliSandbox other_;
  fs::path database_;
  fs::path replacement_;
};

TEST_F(ReadOnlyOpen, TheCheckedFileOpensAndAFileRenamedOverItIsRefused) {
  auto checked = store::look_at_checked_store(database_, false);
  ASSERT_TRUE(checked) << checked.error().message();
  {
    auto opened = store::open_checked(*checked, database_.string(), kFlags);
    ASSERT_TRUE(opened) << opened.error().message();
  }

  fs::rename(replacement_, database_);
  auto refused = store::open_checked(*checked, database_.string(), kFlags);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::UnsafePlace);
  EXPECT_EQ(refused.error().message(), replaced_message(database_));
}

TEST_F(ReadOnlyOpen, AHardLinkedLogIsRefusedAtTheFirstRead) {
  const fs::path planted = box_.root() / "elsewhere";
  std::ofstream(planted).flush();
  const fs::path log = database_.string() + "-wal";
  fs::create_hard_link(planted, log);
  auto checked = store::look_at_checked_store(database_, false);
  ASSERT_TRUE(checked);
  auto opened = store::open_checked(*checked, database_.string(), kFlags);
  ASSERT_TRUE(opened) << opened.error().message();

  EXPECT_FALSE(opened->exec("SELECT count(*) FROM sqlite_master"));
  const auto refusal = store::take_open_refusal();
  ASSERT_TRUE(refusal);
  EXPECT_THAT(refusal->message(), HasSubstr(platform::path_text(log) + " beside the store has another name as well"));
  EXPECT_FALSE(store::take_open_refusal()) << "a refusal is told once";
}

}  // namespace velto::testing::checked_open_test

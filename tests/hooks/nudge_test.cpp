/*
 * Exercises the small state file kept for each session: its name, its contents, its growth limit
 * and its removal by age. A session id becomes a file name, then a path in the "hooks" directory
 * beside the database, and SessionState is read from and written to that path. Reading falls back
 * to a default state instead of failing, while writing reports failure through its result. Each
 * test that touches the disk works in its own temporary directory.
 */
#include "hooks/nudge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::hooks {
namespace nudge_test {

namespace fs = std::filesystem;
using velto::testing::TempDir;

using testing::read_file;

// The temporary stream closes at the end of its statement, so the bytes are on disk before the
// caller goes on to read the file or set its time.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits. After a failed stat the zeroed struct makes this return 0,
// with the failure already recorded.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(NudgeState, FileNames) {
  const std::string two_hundred(200, 'a');
  const std::string long_id = std::string(150, 'x') + std::string(60, '/');
  const std::pair<std::string, std::string> cases[] = {
      {"abc-123", "abc-123.nudge"},
      {"a.b/c d", "a_b_c_d.nudge"},
      {"\u00e91", "_1.nudge"},
      {"a_b", "a_b.nudge"},
      {"a.b", "a_b.nudge"},
      {"../x", "___x.nudge"},
      {two_hundred, two_hundred + ".nudge"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(nudge_file_name(id), name) << id;

  // Past 200 characters: the first 180 mapped characters, "-" and 16 hex digits of the id's SHA-256.
  const std::string shortened = nudge_file_name(long_id);
  EXPECT_EQ(shortened.size(), 180u + 1 + 16 + 6);
  // The id has 150 + 60 = 210 characters, so the cut at 180 keeps every x and 30 of the mapped
  // slashes.
  EXPECT_EQ(shortened.substr(0, 181), std::string(150, 'x') + std::string(30, '_') + "-");
  // Both ids agree in their first 180 mapped characters, so only the digest keeps their files
  // apart.
  EXPECT_NE(shortened, nudge_file_name(std::string(150, 'x') + std::string(61, '/')));
  EXPECT_EQ(nudge_file_name(long_id), shortened);

  EXPECT_EQ(nudge_state_path("/data/velto.db", "s1"), fs::path("/data/hooks/s1.nudge"));
  // A bare file name has no parent directory, hence no path. Reading and writing both accept that
  // nullopt.
  EXPECT_EQ(nudge_state_path("velto.db", "s1"), std::nullopt);
}

TEST(NudgeState, ReadingNeverFails) {
  TempDir dir;
  const fs::path file = dir / "hooks" / "s.nudge";
  struct Case {
    std::optional<std::string> content;  // none: no file
    SessionState state;
  };
  // Text that does not parse as a state is kept whole as last_nudge, whether it is a bare
  // timestamp or JSON with a repeated or mistyped member. Blank text and invalid UTF-8 give the
  // default state.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"  \n ", {}},
      {"2026-01-02 03:04:05\n", {.last_nudge = "2026-01-02 03:04:05"}},
      {R"({"headed":true,"other":[1,{"x":2}]})", {.headed = true}},
      {R"({"shown":[1],"shown":[2]})", {.last_nudge = R"({"shown":[1],"shown":[2]})"}},
      {R"({"shown":["1"]})", {.last_nudge = R"({"shown":["1"]})"}},
      {R"({"last_nudge":null,"shown":[-4,9],"caveats":["1>2>superseded by"]})",
       {.shown = {-4, 9}, .caveats = {"1>2>superseded by"}}},
      {"\xff\xfe", {}},
  };
  for (const auto& c : cases) {
    // Removing a file that does not exist is no error, so the first round works before "hooks" has
    // been created.
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(read_session_state(file), c.state) << c.content.value_or("<no file>");
  }
  EXPECT_EQ(read_session_state(std::nullopt), SessionState{});
}

TEST(NudgeState, WritesCompactPrivateFiles) {
  TempDir dir;
  const fs::path file = dir / "hooks" / "s.nudge";
  // The missing "hooks" directory is created by the write itself, and members without a value are
  // left out, which makes a default state "{}".
  ASSERT_TRUE(write_session_state({}, file));
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(mode_of(dir / "hooks"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  const SessionState full{"2026-01-02 03:04:05", {12, 15, -3}, {"12>15>superseded by"}, true};
  ASSERT_TRUE(write_session_state(full, file));
  EXPECT_EQ(
      read_file(file),
      R"({"last_nudge":"2026-01-02 03:04:05","shown":[12,15,-3],"caveats":["12>15>superseded by"],"headed":true})");
  EXPECT_EQ(read_session_state(file), full);
  EXPECT_EQ(session_state_text({.headed = true}), R"({"headed":true})");
  // Having no path counts as success: there is nowhere to write, and the caller has nothing to
  // report.
  EXPECT_TRUE(write_session_state(full, std::nullopt));

  // A directory where the file should be: the error comes back, nothing is thrown.
  fs::create_directories(dir / "hooks" / "blocked.nudge" / "x");
  EXPECT_FALSE(write_session_state(full, dir / "hooks" / "blocked.nudge"));
}

TEST(NudgeState, AddingKeepsOrderOnceEachAndTheNewest1200) {
  std::vector<std::int64_t> shown{3, 9};
  const std::int64_t ids[] = {7, 9, 7};
  // 9 is already present and keeps its place; the second 7 is dropped against the one just added.
  add_shown_ids(shown, ids);
  EXPECT_EQ(shown, (std::vector<std::int64_t>{3, 9, 7}));

  std::vector<std::string> caveats;
  for (int i = 0; i < 1200; ++i) caveats.push_back(std::to_string(i));
  const std::string more[] = {"new", "0"};
  // "new" makes 1201 entries and "0" is still found as a duplicate, then the oldest is cut,
  // leaving "1" to "new". Trimming before the check on "0" would have let it back in at the end.
  add_caveat_keys(caveats, more);
  ASSERT_EQ(caveats.size(), 1200u);
  EXPECT_EQ(caveats.front(), "1");
  EXPECT_EQ(caveats.back(), "new");
}

TEST(NudgeState, StaleFilesGoAfterSevenDays) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const auto at = [&](const std::string& name, std::chrono::seconds age) {
    write_file(dir / name, "{}");
    // The time must be set after the write, which would otherwise reset it. from_sys converts
    // because the file clock may count from another epoch.
    fs::last_write_time(dir / name, std::chrono::file_clock::from_sys(now - age));
  };
  // 7 × 86400 = 604800 seconds, and a file of exactly that age stays. The purge gets the same now,
  // so the boundary is exact.
  at("kept.nudge", std::chrono::seconds(604800));
  at("old.nudge", std::chrono::seconds(604801));
  at("old.other", std::chrono::seconds(9999999));
  purge_stale_nudge_files(dir.path(), now);
  EXPECT_TRUE(fs::exists(dir / "kept.nudge"));
  EXPECT_FALSE(fs::exists(dir / "old.nudge"));
  EXPECT_TRUE(fs::exists(dir / "old.other"));
  // A directory that does not exist must be tolerated without an exception.
  purge_stale_nudge_files(dir / "missing", now);
}

}  // namespace nudge_test
}  // namespace velto::hooks

/*
 * Runs the setup step's file operations against a temporary directory and checks both the returned
 * action and what is left on disk. A write takes the text the caller read earlier, the new text
 * and a dry-run flag, so a real edit reads first and hands the old text back. Two pure helpers are
 * covered as well: the check on executable paths used in hook commands, and the JSON form of a
 * plan.
 */
#include "setup/plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::setup {
namespace plan_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;

using testing::read_file;

TEST(SetupPlanFiles, ChangeIsDecidedByBytesAndDryRunWritesNothing) {
  TempDir dir;
  const auto file = dir.path() / "sub" / "a.json";
  // The parent directory "sub" does not exist yet. A dry run still reports Create, and the real
  // write below makes the directory itself.
  auto dry = write_planned_file(file, std::nullopt, "x\n", SetupActionKind::McpConfiguration, true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->change, SetupChange::Create);
  EXPECT_FALSE(fs::exists(file));

  ASSERT_EQ(write_planned_file(file, std::nullopt, "x\n", SetupActionKind::McpConfiguration, false)->change,
            SetupChange::Create);
  EXPECT_EQ(read_file(file), "x\n");
  // The result has two layers: the outer one says whether the read worked, the inner one whether a
  // file was there.
  auto old = read_optional_file(file);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(write_planned_file(file, *old, "x\n", SetupActionKind::McpConfiguration, false)->change,
            SetupChange::Unchanged);
  // Only the line ending differs, "x\n" against "x\r\n", and that counts as an Update. The dry run
  // reports the same change as the real write that follows it.
  EXPECT_EQ(write_planned_file(file, *old, "x\r\n", SetupActionKind::McpConfiguration, true)->change,
            SetupChange::Update);
  EXPECT_EQ(read_file(file), "x\n");
  EXPECT_EQ(write_planned_file(file, *old, "x\r\n", SetupActionKind::McpConfiguration, false)->change,
            SetupChange::Update);
  EXPECT_EQ(read_file(file), "x\r\n");
}

TEST(SetupPlanFiles, RewriteKeepsModeAndRefusesAFileChangedSinceItWasRead) {
  TempDir dir;
  const auto file = dir.path() / "secret.json";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the mode
  // is set and the file is rewritten.
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_planned_file(file, std::string("old"), "new", SetupActionKind::McpConfiguration, false));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Giving a file to another user needs root, so the ownership half is skipped for ordinary users.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
    ASSERT_TRUE(write_planned_file(file, std::string("new"), "newer", SetupActionKind::McpConfiguration, false));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    std::ofstream(file) << "new";
  }

  // Someone else wrote the file after we read "new".
  std::ofstream(file) << "theirs";
  // The caller claims to have read "new" but the disk holds "theirs", so the write fails and the
  // other text survives.
  auto refused = write_planned_file(file, std::string("new"), "ours", SetupActionKind::McpConfiguration, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().changed_on_disk);
  EXPECT_EQ(read_file(file), "theirs");
  EXPECT_EQ(changed_while_editing(file, "Cursor"),
            file.string() + " changed while setup was editing it; close Cursor and run this again");
}

TEST(SetupPlanFiles, RemovalDeletesOneFileOrLinkOnly) {
  TempDir dir;
  const auto target = dir.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir.path() / "link");
  ASSERT_TRUE(remove_planned_path(dir.path() / "link", SetupActionKind::Instructions, true));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  ASSERT_TRUE(remove_planned_path(dir.path() / "link", SetupActionKind::Instructions, false));
  // symlink_status looks at the link itself; a plain exists call would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_EQ(read_file(target), "keep");
  // A path that is already gone counts as a successful removal.
  auto gone = remove_planned_path(dir.path() / "missing", SetupActionKind::Instructions, false);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->change, SetupChange::Removed);
  fs::create_directory(dir.path() / "d");
  // Even an empty directory is refused, and the error starts with "remove" and the path.
  auto directory = remove_planned_path(dir.path() / "d", SetupActionKind::Instructions, false);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message.rfind("remove " + (dir.path() / "d").string(), 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "d"));
  // Reading a directory is an error, while a missing file is a success holding no text.
  EXPECT_FALSE(read_optional_file(dir.path() / "d"));
  EXPECT_FALSE(read_optional_file(dir.path() / "missing")->has_value());
}

TEST(SetupPlanFiles, ExecutablePathsForHookCommands) {
  EXPECT_EQ(*velto_executable_text("/usr/bin/velto"), "/usr/bin/velto");
  EXPECT_FALSE(velto_executable_text(std::string("/bad/\xff")));
  EXPECT_EQ(*hook_executable_text("/opt/my tools/velto"), "/opt/my tools/velto");
  // These characters keep a meaning for some shell inside double quotes, or break the line. A
  // space does not, which is why "/opt/my tools/velto" passes above.
  for (std::string bad : {"/a\"b/velto", "/a$b/velto", "/a`b/velto", "/a\\b/velto", "/a%b/velto", "/a\nb/velto"}) {
    auto refused = hook_executable_text(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message.find("install velto in a plain directory"), std::string::npos);
  }
}

TEST(SetupPlanFiles, PlanJsonLeavesAbsentKeptForOut) {
  SetupPlan plan{"cursor", true, {}};
  EXPECT_EQ(plan_to_json(plan).dump(), R"({"agent":"cursor","dry_run":true,"actions":[]})");
  // With no kept_for value the key is left out instead of being written as null.
  plan.actions.push_back({"/h/a", SetupActionKind::Hooks, SetupChange::Unchanged, std::nullopt});
  plan.actions.push_back({"/h/b", SetupActionKind::PackageRegistration, SetupChange::Removed, "gemini-cli"});
  EXPECT_EQ(plan_to_json(plan)["actions"].dump(),
            R"([{"kind":"hooks","path":"/h/a","change":"unchanged"},)"
            R"({"kind":"package_registration","path":"/h/b","change":"removed","kept_for":"gemini-cli"}])");
}

}  // namespace plan_test
}  // namespace velto::setup

// The dispatcher through the real binary: the commands whose work is not in this build stop
// with one line before anything is opened, and the stateless commands never create a store.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_sandbox.hpp"
#include "support/git_repo.hpp"

namespace velto::cli {
namespace run_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::report_of;
using testing::RunOptions;

TEST(Dispatcher, CommandsOfLaterWorkFailWithOneLineAndTouchNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      // The wizard reads its keys from a terminal, and this run has none.
      {{"setup", "--interactive"},
       "velto setup opens its wizard only in a terminal, and standard input is not one: name the agent to set up "
       "instead (velto setup AGENT; velto setup without --interactive lists them)"},
      // The adoption runs before any store is opened, so its refusal touches nothing either.
      {{"import", "--from-ulvrax"}, "no Ulvrax database found at ~/.ulvrax/ulvrax.db; pass --source to name one"},
  };
  CliSandbox box;
  for (const auto& [words, line] : commands) {
    const auto run = box.run(words);
    EXPECT_EQ(run.status, 1) << line;
    EXPECT_EQ(run.out, "") << line;
    EXPECT_EQ(run.err, "Error: " + line + "\n");
  }
  // uninstall reports before any store is opened, and its inventory creates none.
  const auto inventory = box.run({"uninstall"});
  EXPECT_EQ(inventory.status, 0) << inventory.err;
  EXPECT_TRUE(report_of(inventory)["memories"].is_null());
  EXPECT_FALSE(fs::exists(box.data()));
}

TEST(Dispatcher, CurrentProjectReportsTheDetectionAndOpensNoStore) {
  CliSandbox box;
  const auto plain = box.run({"current-project"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, "{\n  \"project\": \"work\",\n  \"project_source\": \"dir_basename\",\n  \"project_path\": \"" +
                           box.work().string() + "\",\n  \"available_projects\": []\n}\n");

  const fs::path repo = box.root() / "checkout";
  testing::make_repo(repo, "git@github.com:acme/Billing-API.git");
  RunOptions in_repo;
  in_repo.cwd = repo;
  // The process override of the MCP server does not apply here.
  in_repo.env = {{"VELTO_PROJECT", "other"}};
  const auto detected = report_of(box.run({"current-project"}, in_repo));
  EXPECT_EQ(detected["project"], "billing-api");
  EXPECT_EQ(detected["project_source"], "git_remote");
  EXPECT_FALSE(detected.contains("error_hint"));

  // Two repositories of different names under one directory settle to no project.
  testing::make_repo(box.root() / "both" / "one", "https://example.com/a/one.git");
  testing::make_repo(box.root() / "both" / "two", "https://example.com/a/two.git");
  RunOptions ambiguous;
  ambiguous.cwd = box.root() / "both";
  const auto report = report_of(box.run({"current-project"}, ambiguous));
  EXPECT_EQ(report["project_source"], "ambiguous");
  EXPECT_EQ(report["error_hint"], "ambiguous project: multiple git repositories found in cwd");
  EXPECT_EQ(report["available_projects"].size(), 2u);
  EXPECT_FALSE(fs::exists(box.data()));
}

}  // namespace run_test
}  // namespace velto::cli

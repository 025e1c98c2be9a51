// projects list, prune and consolidate through the real binary, on small stores made with the
// writing commands.

#include <gtest/gtest.h>

#include "support/cli_sandbox.hpp"

namespace velto::cli {
namespace commands_projects_test {

using testing::CliSandbox;
using testing::report_of;

using Json = nlohmann::ordered_json;

// Compares the JSON that the project commands print with expected values, over stores filled by
// session-start, save and delete in a sandbox for each test. Without --apply, prune and
// consolidate only report what they would do, with dry_run true; with it they change the store,
// and the tests confirm the effect through a later projects list. An empty store has to give empty
// lists in the same report shape.
TEST(ProjectsCommand, AnEmptyStore) {
  CliSandbox box;
  EXPECT_EQ(box.run({"projects", "list"}).out, "[]\n");
  EXPECT_EQ(box.run({"projects", "prune"}).out, "{\n  \"dry_run\": true,\n  \"projects\": []\n}\n");
  EXPECT_EQ(box.run({"projects", "consolidate", "--all"}).out, "{\n  \"dry_run\": true,\n  \"groups\": []\n}\n");
  EXPECT_EQ(box.run({"projects", "consolidate"}).out, "{\n  \"dry_run\": true,\n  \"groups\": []\n}\n");
}

// Three projects cover the cases: empty has a session and no memory, gone has only a soft-deleted
// memory, and live has one that counts.
TEST(ProjectsCommand, ListRowsAndPruneSkipsSoftDeletedMemories) {
  CliSandbox box;
  ASSERT_EQ(box.run({"session-start", "S1", "--project", "empty", "--directory", "/src/empty"}).status, 0);
  const auto id = report_of(box.run({"save", "T", "C", "--project", "gone"}))["observation"]["id"].get<int>();
  ASSERT_EQ(box.run({"delete", "observation", std::to_string(id)}).status, 0);
  ASSERT_EQ(box.run({"save", "Kept", "C", "--project", "live"}).status, 0);

  const auto list = report_of(box.run({"projects", "list"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "live");  // most memories first
  std::vector<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "observation_count", "session_count", "prompt_count", "directories",
                                            "last_activity"}));

  const auto dry = report_of(box.run({"projects", "prune"}));
  EXPECT_EQ(dry["dry_run"], true);
  ASSERT_EQ(dry["projects"].size(), 2u);
  // Entries are told apart by name, so their order is not fixed. Json keeps member order and
  // compares it, so each literal must list its members as the program prints them.
  for (const auto& item : dry["projects"]) {
    if (item["project"] == "gone") {
      EXPECT_EQ(item["skipped"],
                "project gone still has 1 observation(s), including soft-deleted ones that still reference its "
                "sessions");
    } else {
      EXPECT_EQ(item, Json::parse(R"({"project": "empty", "sessions": 1, "prompts": 0})"));
    }
  }
  const auto applied = report_of(box.run({"projects", "prune", "--apply"}));
  EXPECT_EQ(applied["dry_run"], false);
  for (const auto& item : applied["projects"]) {
    if (item["project"] == "empty")
      EXPECT_EQ(item["result"], Json::parse(R"({"project": "empty", "sessions_deleted": 1, "prompts_deleted": 0})"));
    else
      EXPECT_TRUE(item.contains("skipped"));
  }
  // Of the three projects only empty was removed: gone is held by its soft-deleted memory, and
  // live was not a candidate.
  EXPECT_EQ(report_of(box.run({"projects", "list"})).size(), 2u);
}

TEST(ProjectsCommand, ConsolidateGroupsLookAlikesAndSharedDirectories) {
  CliSandbox box;
  // The save names the session and no project, so the memory takes the project its session was
  // opened with. count decides which project of a pair is the larger.
  auto save_in = [&](const std::string& project, int count, const std::string& dir) {
    ASSERT_EQ(box.run({"session-start", "s-" + project, "--project", project, "--directory", dir}).status, 0);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(box.run({"save", project + " " + std::to_string(i), "body", "--session", "s-" + project}).status, 0);
  };
  save_in("billing", 5, "/src/billing");
  save_in("biling", 2, "/src/biling");
  // Exactly two projects share this directory, though their names differ completely.
  save_in("alpha", 1, "/src/shared");
  save_in("zeta", 1, "/src/shared");
  // Three projects share this one, so it links none of them.
  save_in("red", 1, "/src/three");
  save_in("green", 1, "/src/three");
  save_in("blue", 1, "/src/three");

  // billing leads with 5 memories against 2. alpha and zeta have 1 each, and alpha is the one
  // expected to lead when nothing singles out the other.
  const auto all = report_of(box.run({"projects", "consolidate", "--all"}));
  EXPECT_EQ(all, Json::parse(R"({"dry_run": true, "groups": [
      {"canonical": "alpha", "sources": ["zeta"]},
      {"canonical": "billing", "sources": ["biling"]}]})"));

  const auto one = report_of(box.run({"projects", "consolidate", "--project", "BILLING"}));
  EXPECT_EQ(one, Json::parse(R"({"dry_run": true, "groups": [{"canonical": "billing", "sources": ["biling"]}]})"));
  // Naming a project makes it the canonical one: the pair that --all reports under alpha comes out
  // with zeta in the lead.
  const auto shared = report_of(box.run({"projects", "consolidate", "--project", "zeta"}));
  EXPECT_EQ(shared, Json::parse(R"({"dry_run": true, "groups": [{"canonical": "zeta", "sources": ["alpha"]}]})"));
}

TEST(ProjectsCommand, ConsolidateApplyMergesAndReportsTheOutcome) {
  CliSandbox box;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(box.run({"save", "Main " + std::to_string(i), "body", "--project", "billing"}).status, 0);
  ASSERT_EQ(box.run({"save", "Typo", "body", "--project", "biling"}).status, 0);
  const auto run = box.run({"projects", "consolidate", "--all", "--apply"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The counts cover only what moved: the one memory saved under biling and the session that save
  // used. No prompt was stored, hence 0.
  EXPECT_EQ(report_of(run), Json::parse(R"({"dry_run": false, "groups": [{"canonical": "billing", "sources": ["biling"],
      "result": {"canonical": "billing", "sources_merged": ["biling"], "observations_updated": 1,
                 "sessions_updated": 1, "prompts_updated": 0}}]})"));
  // The merge leaves one project holding 3 + 1 = 4 memories.
  const auto list = report_of(box.run({"projects", "list"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["observation_count"], 4);
}

}  // namespace commands_projects_test
}  // namespace velto::cli

// mem_pin, mem_unpin and mem_delete through `velto mcp` on the real binary.

#include <gtest/gtest.h>

#include "mcp/handlers/tool_session.hpp"

namespace velto::mcp {
namespace mem_pin_delete_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;

// The table is a script, not a set of separate cases: every call acts on the state the earlier
// ones left in memories 1 and 2. Inserting or moving a row can change later outcomes and shifts
// the fixed result indexes below.
TEST(McpPinDelete, StatesGuardsAndRepeats) {
  CliSandbox box;
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;  // empty: an answer
    Json expected;      // members the answer must hold
  };
  // Repeating a pin, or unpinning what was not pinned, is answered normally. Project names match
  // without regard to case, but an empty one is a mismatch. Memory 2 is soft-deleted, then refuses
  // a second soft delete and a pin, yet still accepts a hard delete, after which it is not found.
  const std::vector<Case> cases = {
      {"mem_pin", {{"id", 1}, {"expected_project", "work"}}, "", {{"id", 1}, {"pinned", true}}},
      {"mem_pin", {{"id", 1}, {"expected_project", "work"}}, "", {{"pinned", true}}},
      {"mem_unpin", {{"id", 2}, {"expected_project", "work"}}, "", {{"id", 2}, {"pinned", false}}},
      {"mem_unpin", {{"id", 1}, {"expected_project", "other"}}, "project_mismatch", {}},
      {"mem_unpin", {{"id", 1}, {"expected_project", "WORK"}}, "", {{"pinned", false}}},
      {"mem_pin", {{"id", 1}, {"expected_project", ""}}, "project_mismatch", {}},
      {"mem_delete",
       {{"id", 2}, {"expected_project", "work"}},
       "",
       {{"id", 2}, {"hard_delete", false}, {"status", "soft_deleted"}}},
      {"mem_delete", {{"id", 2}, {"expected_project", "work"}}, "observation_deleted", {}},
      {"mem_pin", {{"id", 2}, {"expected_project", "work"}}, "observation_deleted", {}},
      {"mem_delete",
       {{"id", 2}, {"expected_project", "work"}, {"hard_delete", true}},
       "",
       {{"hard_delete", true}, {"status", "deleted"}}},
      {"mem_delete", {{"id", 2}, {"expected_project", "work"}, {"hard_delete", true}}, "observation_not_found", {}},
      {"mem_delete", {{"id", 1}, {"expected_project", "work"}, {"hard_delete", true}}, "", {{"status", "deleted"}}},
      {"mem_pin", {{"id", 99}, {"expected_project", "work"}}, "observation_not_found", {}},
  };
  // Creates memories 1 and 2 in work. This call takes result 0, so case i is answered by result i
  // + 1.
  std::vector<testing::ToolCall> calls = {{"mem_capture_passive", {{"content", testing::numbered_learnings(2)}}}};
  for (const Case& c : cases) calls.emplace_back(c.tool, c.arguments);
  calls.emplace_back("mem_stats", Json::object());
  auto results = call_tools(box, calls);
  ASSERT_EQ(results[0]["structuredContent"]["saved"], 2) << results[0].dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json result = results[i + 1];
    SCOPED_TRACE(cases[i].tool + " " + cases[i].arguments.dump());
    EXPECT_EQ(error_code_of(result), cases[i].error) << result.dump();
    // Compares just the listed members, so an answer may hold more. For a refusal the list is
    // empty and the loop does nothing.
    for (const auto& [key, value] : cases[i].expected.items()) EXPECT_EQ(result["structuredContent"][key], value);
  }
  // Result 4 answers cases[3], the unpin that expects other.
  EXPECT_EQ(results[4]["structuredContent"]["error"]["message"],
            "observation 1 belongs to work, and expected_project says other; nothing was changed");
  EXPECT_EQ(results[6]["structuredContent"]["error"]["message"],
            "observation 1 belongs to work, and expected_project says no project; nothing was changed");
  EXPECT_EQ(results[13]["structuredContent"]["error"]["message"], "observation not found: 99");
  // Both memories were hard-deleted by then, so nothing is left to count.
  EXPECT_EQ(results.back()["structuredContent"]["total_observations"], 0);
}

}  // namespace mem_pin_delete_test
}  // namespace velto::mcp

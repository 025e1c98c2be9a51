// mem_consolidate through `velto mcp` on the real binary.

#include <gtest/gtest.h>

#include "mcp/handlers/stored_texts.hpp"
#include "mcp/handlers/tool_session.hpp"

namespace velto::mcp {
namespace mem_consolidate_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;
using testing::stored_texts;

// Type, scope and session are left out, so saves made with this take the tool's defaults.
Json save(const std::string& title, const std::string& content) { return {{"title", title}, {"content", content}}; }

TEST(McpConsolidate, RefusedListsTouchNothingNotEvenASession) {
  // The third call also names a project that does not exist, yet it must get the error about the
  // repeated id, which shows that the list is checked before the project.
  CliSandbox box;
  // The first call of a fresh store would resolve (and create) the work project's manual-save
  // session if the list were checked after it.
  auto results = call_tools(
      box, {{"mem_consolidate",
             {{"expected_project", "work"}, {"source_ids", Json::array()}, {"title", "t"}, {"content", "c"}}},
            {"mem_consolidate",
             {{"expected_project", "work"}, {"source_ids", {3, 4, 3, 4}}, {"title", "t"}, {"content", "c"}}},
            {"mem_consolidate",
             {{"expected_project", "not-known"}, {"source_ids", {1, 1}}, {"title", "t"}, {"content", "c"}}}});
  const std::string prefix = "cannot consolidate: ";
  // For 3, 4, 3, 4 only the first id seen twice is reported, so the message names 3 and not 4.
  const std::vector<std::string> messages = {
      prefix + "source_ids is empty; a merge needs at least one memory to replace",
      prefix + "source_ids repeats observation 3", prefix + "source_ids repeats observation 1"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(error_code_of(results[i]), "consolidation_sources") << results[i].dump();
    EXPECT_EQ(results[i]["structuredContent"]["error"]["message"], messages[i]);
  }
  EXPECT_TRUE(stored_texts(box, "SELECT id FROM sessions").empty());
}

TEST(McpConsolidate, ReplacesSourcesOrRefusesWithNothingWritten) {
  CliSandbox box;
  // The body is 34 + 500 = 534 bytes, long enough to be cut in the answer's preview, so the
  // preview can be told apart from the stored text.
  const std::string long_body = "The uploader retries eight times. " + std::string(500, 'u');
  // The trailing numbers are the ids that the saves receive in the new store. Adding or moving a
  // save changes the ids used in the cases below and the replacement's id, 5.
  const std::vector<testing::ToolCall> setup = {
      {"mem_save", save("Uploader retry budget", "The uploader retries five times with backoff.")},  // 1
      {"mem_save", save("Uploader backoff cap", "Backoff is capped at thirty seconds per try.")},    // 2
      {"mem_save", save("Deleted note", "This one goes away before the merge.")},                    // 3
      {"mem_session_start", {{"id", "s-other"}, {"project", "other"}}},
      {"mem_save", {{"session_id", "s-other"}, {"title", "Elsewhere"}, {"content", "Filed in another project."}}},  // 4
      {"mem_delete", {{"id", 3}, {"expected_project", "work"}}},
  };
  // An empty message means that only the code is compared.
  struct Case {
    Json arguments;
    std::string code;
    std::string message;
  };
  // Builds arguments that are valid apart from what the caller passes or overwrites, so each
  // refusal has a chosen cause.
  auto merge = [](Json ids, std::string project = "work") {
    return Json{{"expected_project", project},
                {"source_ids", ids},
                {"title", "Uploader retries"},
                {"content", "Five tries, backoff capped at thirty seconds."}};
  };
  Json blank_title = merge({1, 2});
  blank_title["title"] = " \t";
  Json blank_content = merge({1, 2});
  blank_content["content"] = "\n";
  // The list 1, 3, 4 holds both a deleted memory and one of another project, and the deletion is
  // what gets reported. A blank title or content may consist of tabs or newlines, not just spaces.
  const std::vector<Case> refused = {
      {merge({1, 2}, "  "), "invalid_project", "project name cannot be empty"},
      {merge({1, 2}, "nowhere"), "unknown_project", ""},
      {merge({1, 3, 4}), "observation_deleted", ""},
      {merge({1, 4}), "project_mismatch", ""},
      {merge({1, 99}), "observation_not_found", "observation not found: 99"},
      {blank_title, "invalid_params", "title is required: a memory with no title cannot be found again"},
      {blank_content, "invalid_params", "content is required: a memory with no body records nothing"},
  };
  // Everything runs as one list: 6 setup calls, 7 refusals, the statistics, the merge and the
  // search. The statistics are therefore at index 13 and the merge at 14.
  std::vector<testing::ToolCall> calls = setup;
  for (const Case& c : refused) calls.emplace_back("mem_consolidate", c.arguments);
  calls.emplace_back("mem_stats", Json::object());
  // The ids are in descending order and the project in upper case, to show that the order is kept
  // and the name is folded.
  Json merged_args = merge({2, 1}, "WORK");
  merged_args["content"] = long_body;
  calls.emplace_back("mem_consolidate", merged_args);
  calls.emplace_back("mem_search", Json{{"query", "uploader"}});
  auto results = call_tools(box, calls);

  // A failed setup call would shift the ids, so the test ends here before judging any refusal.
  for (std::size_t i = 0; i < setup.size(); ++i) ASSERT_EQ(error_code_of(results[i]), "") << results[i].dump();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const Json& r = results[setup.size() + i];
    SCOPED_TRACE(refused[i].arguments.dump());
    EXPECT_EQ(error_code_of(r), refused[i].code) << r.dump();
    if (!refused[i].message.empty()) {
      EXPECT_EQ(r["structuredContent"]["error"]["message"], refused[i].message);
    }
  }
  // Nothing of the refusals was written: three live memories, as before.
  EXPECT_EQ(results[setup.size() + refused.size()]["structuredContent"]["total_observations"], 3);

  const Json merged = results[setup.size() + refused.size() + 1]["structuredContent"];
  ASSERT_FALSE(merged.contains("error")) << merged.dump();
  const Json& replacement = merged["observation"];
  // The default type "manual" is folded by the store like any word outside its list.
  EXPECT_EQ(replacement["type"], "discovery");
  EXPECT_EQ(replacement["scope"], "project");
  EXPECT_EQ(replacement["project"], "work");
  EXPECT_EQ(replacement["content_truncated"], true);
  // The preview fills its limit exactly: 385 bytes of content plus the 15-byte marker.
  EXPECT_EQ(replacement["content"].get<std::string>().size(), 400u);
  EXPECT_FALSE(replacement.contains("caveats"));
  EXPECT_EQ(merged["source_ids"], Json({2, 1}));
  ASSERT_EQ(merged["relations"].size(), 2u);
  // Descending ids return the rows as 2, 1, the order of source_ids, so source_sync[i] belongs to
  // relations[i]. Changing the order of the merge arguments means changing this query.
  const std::vector<std::string> source_sync =
      stored_texts(box, "SELECT sync_id FROM observations WHERE id IN (2, 1) ORDER BY id DESC");
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& rel = merged["relations"][i];
    EXPECT_EQ(rel["relation"], "supersedes");
    EXPECT_EQ(rel["judgment_status"], "judged");
    // The relation points from the new memory to the old one: the replacement supersedes each
    // source.
    EXPECT_EQ(rel["source_id"], replacement["sync_id"]);
    EXPECT_EQ(rel["target_id"], source_sync[i]);
    EXPECT_FALSE(rel.contains("reason"));
    EXPECT_FALSE(rel.contains("reason_storage_truncation"));
  }
  // The replacement is stored whole, the sources stay, and search shows only the replacement.
  EXPECT_EQ(stored_texts(box, "SELECT CAST(length(content) AS TEXT) FROM observations WHERE id = 5"),
            std::vector<std::string>{std::to_string(long_body.size())});
  // Both sources remain without a deletion mark, so their absence from the search below is not due
  // to deletion.
  EXPECT_EQ(
      stored_texts(box, "SELECT CAST(count(*) AS TEXT) FROM observations WHERE id IN (1, 2) AND deleted_at IS NULL"),
      std::vector<std::string>{"2"});
  const Json found = results.back()["structuredContent"];
  // The word also occurs in both sources, so a count of one shows that superseded memories are
  // left out of the results.
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["results"][0]["id"], 5);
}

}  // namespace mem_consolidate_test
}  // namespace velto::mcp

// mem_search hints and mem_context limits, pins and settings through `velto mcp` on the real
// binary.

#include <gtest/gtest.h>

#include <fstream>

#include "mcp/handlers/tool_session.hpp"
#include "support/model_fixture.hpp"

namespace velto::mcp {
namespace mem_search_context_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;

TEST(McpSearchContext, HintsAtTheLimitLimitsAndPins) {
  CliSandbox box;
  auto results = call_tools(
      box, {{"mem_capture_passive", {{"content", testing::numbered_learnings(25)}}},
            {"mem_search", {{"query", "cache warm"}, {"limit", 500}}},
            {"mem_search", {{"query", "cache warm"}, {"limit", 5}}},
            {"mem_search", {{"query", "cache warm"}, {"limit", 0}}},
            {"mem_search", {{"query", "cahce warm"}}},
            {"mem_pin", {{"id", 3}, {"expected_project", "work"}}},
            {"mem_context", {{"limit", 2}}},
            {"mem_context", {{"limit", 500}, {"session_limit", 500}, {"prompt_limit", 500}, {"byte_limit", 1}}},
            {"mem_context", {{"limit", 0}}}});
  ASSERT_EQ(results[0]["structuredContent"]["saved"], 25) << results[0].dump();

  const Json at_limit = results[1]["structuredContent"];
  EXPECT_EQ(at_limit["count"], 20);
  EXPECT_EQ(at_limit["hint"],
            "This is the most a single search returns (20), not everything that matched. Narrow "
            "the query, or filter by type or project, to see the rest.");
  const Json short_page = results[2]["structuredContent"];
  EXPECT_EQ(short_page["count"], 5);
  EXPECT_TRUE(short_page.contains("hint")) << short_page.dump();
  EXPECT_EQ(results[3]["structuredContent"]["count"], 1);
  // One word of two matched: partial matches, and the hint says so.
  const Json partial = results[4]["structuredContent"];
  ASSERT_GE(partial["count"].get<int>(), 1) << partial.dump();
  EXPECT_EQ(partial["results"][0]["partial"], true);
  EXPECT_TRUE(
      partial["hint"].get<std::string>().starts_with("No memory matched every word, so these matched some of them"))
      << partial.dump();

  // A pinned memory comes first whatever the limit leaves of the recent ones.
  const Json small = results[6]["structuredContent"];
  ASSERT_FALSE(small["observations"].empty()) << small.dump();
  EXPECT_EQ(small["observations"][0]["id"], 3);
  EXPECT_EQ(small["observations"][0]["pinned"], true);
  EXPECT_LE(small["count"].get<int>(), 3);
  // Limits over their bounds are bounded, not refused; the byte limit is raised to its floor.
  const Json wide = results[7]["structuredContent"];
  EXPECT_EQ(error_code_of(results[7]), "") << wide.dump();
  EXPECT_EQ(wide["count"], 25);
  EXPECT_LE(wide["sessions"].size(), 20u);
  EXPECT_EQ(results[8]["structuredContent"]["count"], 0);
}

// The two fallback hints: a word one edit from a stored one is searched as corrected, and with
// the model installed a word no memory holds finds a memory by meaning.
TEST(McpSearchContext, CorrectedTermsAndSemanticHints) {
  CliSandbox box;
  testing::copy_fixture_model(box.data() / "model");
  auto results =
      call_tools(box, {{"mem_save", {{"title", "sqlite busy timeout"}, {"content", "Set before the pragmas run."}}},
                       {"mem_save", {{"title", "Kitchen notes"}, {"content", "the kettle and the teapot"}}},
                       {"mem_save", {{"title", "Storage notes"}, {"content", "sqlite table index schema"}}},
                       {"mem_search", {{"query", "sqlte timeout"}}},
                       {"mem_search", {{"query", "database"}}}});
  const Json corrected = results[3]["structuredContent"];
  ASSERT_EQ(corrected["count"], 1) << corrected.dump();
  EXPECT_EQ(corrected["results"][0]["title"], "sqlite busy timeout");
  EXPECT_FALSE(corrected["results"][0].contains("partial"));
  EXPECT_EQ(corrected["hint"],
            "No memory matched every word as typed, so the search used corrected terms: searched for \"sqlite\" "
            "instead of \"sqlte\".");

  const Json by_meaning = results[4]["structuredContent"];
  ASSERT_GE(by_meaning["count"].get<int>(), 1) << by_meaning.dump();
  EXPECT_EQ(by_meaning["results"][0]["title"], "Storage notes");
  for (const Json& hit : by_meaning["results"]) {
    EXPECT_EQ(hit["semantic"], true) << hit.dump();
    EXPECT_NE(hit["title"], "Kitchen notes");
  }
  EXPECT_EQ(by_meaning["hint"],
            "No memory matched every word. A result marked semantic was found by meaning rather than by your words "
            "and may contain none of them; any other matched only some of them. Check each one against the question "
            "before relying on it.");
}

// A query of punctuation alone answers nothing, with the hint saying why, in the result's usual
// shape; with the model installed too, where the meaning stage would otherwise answer anything.
TEST(McpSearchContext, AQueryWithNoWordAnswersNothingAndSaysWhy) {
  CliSandbox box;
  testing::copy_fixture_model(box.data() / "model");
  auto results = call_tools(box, {{"mem_save", {{"title", "C++ build flags"}, {"content", "c and c++ share them"}}},
                                  {"mem_search", {{"query", "*"}}},
                                  {"mem_search", {{"query", "( '"}}}});
  for (const auto& [i, query] : {std::pair<int, std::string>{1, "*"}, {2, "( '"}}) {
    const Json found = results[i]["structuredContent"];
    EXPECT_EQ(error_code_of(results[i]), "") << found.dump();
    EXPECT_EQ(found["count"], 0) << found.dump();
    EXPECT_EQ(found["results"], Json::array());
    EXPECT_EQ(found["hint"], "nothing to search for in '" + query + "': the query holds no word");
  }
}

TEST(McpSearchContext, TheContextSizeSettingIsReadEveryCall) {
  CliSandbox box;
  call_tools(box, {{"mem_capture_passive", {{"content", testing::numbered_learnings(40)}}}});
  std::ofstream(box.data() / "settings.json") << R"({"context_size":"slim"})";
  auto slim = call_tools(box, {{"mem_context", Json::object()}});
  EXPECT_EQ(slim[0]["structuredContent"]["count"], 20) << slim[0].dump();
  std::ofstream(box.data() / "settings.json") << R"({"context_size":"full"})";
  auto full = call_tools(box, {{"mem_context", Json::object()}});
  EXPECT_EQ(full[0]["structuredContent"]["count"], 30);
}

}  // namespace mem_search_context_test
}  // namespace velto::mcp

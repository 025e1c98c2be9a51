// mem_save_prompt and mem_capture_passive through `velto mcp` on the real binary.

#include <gtest/gtest.h>

#include "mcp/handlers/tool_session.hpp"
#include "support/run_velto.hpp"

namespace velto::mcp {
namespace mem_capture_passive_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;
using testing::numbered_learnings;

// The calls share one store and run in order, so the second meets what the first saved, and the
// final statistics add up all of them.
TEST(McpCapturePassive, KeepsEightyLearningsAndCountsTheRepeat) {
  CliSandbox box;
  // 83 is three more than the 80 learnings that one call keeps.
  const std::string text = numbered_learnings(83);
  auto results =
      call_tools(box, {{"mem_capture_passive", {{"content", text}}},
                       {"mem_capture_passive", {{"content", text}, {"source", "   "}}},
                       {"mem_capture_passive", {{"content", numbered_learnings(81, " b")}}},
                       {"mem_capture_passive", {{"content", "Nothing to see.\n- just a list item here ok\n"}}},
                       {"mem_capture_passive", {{"content", " \n\t"}}},
                       {"mem_stats", Json::object()}});
  Json first = results[0]["structuredContent"];
  // The counts account for every learning found: 80 saved + 0 duplicates + 3 dropped = 83.
  EXPECT_EQ(first["extracted"], 83);
  EXPECT_EQ(first["saved"], 80);
  EXPECT_EQ(first["duplicates"], 0);
  EXPECT_EQ(first["dropped"], 3);
  EXPECT_EQ(first["project"], "work");
  EXPECT_TRUE(first.contains("session_id")) << first.dump();
  EXPECT_EQ(first["hint"],
            "That text left 83 learnings and Velto kept the first 80; 3 were not stored. If any of them matter, save "
            "them with mem_save while you still have it.");
  // The cut at 80 comes before the search for duplicates. The last three are dropped again and not
  // stored in place of the repeats, giving 0 + 80 + 3 = 83.
  Json again = results[1]["structuredContent"];
  EXPECT_EQ(again["saved"], 0);
  EXPECT_EQ(again["duplicates"], 80);
  EXPECT_EQ(again["dropped"], 3);
  // The suffix makes these texts differ from the first set, so 80 of the 81 are new and one is
  // dropped; the hint then switches to its singular wording.
  EXPECT_EQ(results[2]["structuredContent"]["dropped"], 1);
  EXPECT_NE(results[2]["structuredContent"]["hint"].get<std::string>().find(
                "; one was not stored. If it matters, save it with mem_save"),
            std::string::npos);
  // Text with words but no learnings is a success with zero counts and a hint, while whitespace
  // alone is refused as invalid_params.
  Json none = results[3]["structuredContent"];
  EXPECT_EQ(none["extracted"], 0);
  EXPECT_EQ(none["saved"], 0);
  EXPECT_TRUE(none["hint"].get<std::string>().starts_with("No learnings were extracted."));
  EXPECT_EQ(error_code_of(results[4]), "invalid_params");
  EXPECT_EQ(results[4]["structuredContent"]["error"]["message"], "content is required for mem_capture_passive");
  // The first and third calls stored 80 each; the repeat, the plain list and the blank text added
  // nothing.
  EXPECT_EQ(results[5]["structuredContent"]["total_observations"], 160);
}

TEST(McpCapturePassive, FailureMidwayLeavesNothingOfTheCall) {
  CliSandbox box;
  call_tools(box, {{"mem_stats", Json::object()}});  // creates the store
  // A trigger of our own makes the 41st insert fail, inside the capture's transaction.
  const auto added = testing::run_program(
      "/usr/bin/python3", {"-c",
                           "import sqlite3, sys\n"
                           "c = sqlite3.connect(sys.argv[1])\n"
                           "c.execute(\"CREATE TRIGGER forced_failure BEFORE INSERT ON observations WHEN "
                           "(SELECT count(*) FROM observations) >= 40 BEGIN SELECT RAISE(ABORT, 'forced'); END\")\n"
                           "c.commit()\n",
                           box.database().string()});
  // Without the trigger the capture would succeed, so the test stops here if it could not be
  // installed.
  ASSERT_EQ(added.status, 0) << added.err;
  // The statistics call follows in the same run, so it reads the store right after the failed
  // capture.
  auto results =
      call_tools(box, {{"mem_capture_passive", {{"content", numbered_learnings(83)}}}, {"mem_stats", Json::object()}});
  EXPECT_EQ(results[0]["isError"], true) << results[0].dump();
  EXPECT_EQ(error_code_of(results[0]), "store_error");
  // The trigger lets 40 rows in and aborts the next one. A count of zero, not 40, shows that the
  // earlier inserts were rolled back too.
  EXPECT_EQ(results[1]["structuredContent"]["total_observations"], 0);
}

TEST(McpSavePrompt, PreviewTruncationAndBlankRefusal) {
  CliSandbox box;
  // Statistics come directly after the blank prompt and before the accepted ones, because a later
  // call would already have opened a session.
  auto results = call_tools(box, {{"mem_save_prompt", {{"content", "   "}}},
                                  {"mem_stats", Json::object()},
                                  {"mem_save_prompt", {{"content", std::string(401, 'a')}}},
                                  {"mem_save_prompt", {{"content", std::string(60000, 'b')}}}});
  EXPECT_EQ(error_code_of(results[0]), "invalid_params");
  EXPECT_EQ(results[0]["structuredContent"]["error"]["message"],
            "content is required: a prompt with no words records nothing");
  // Refused before any session was opened.
  EXPECT_EQ(results[1]["structuredContent"]["total_sessions"], 0);
  Json short_one = results[2]["structuredContent"];
  EXPECT_EQ(short_one["project"], "work");
  // 401 bytes is one over the preview limit, so 385 bytes and the 15-byte marker remain.
  EXPECT_EQ(short_one["prompt"]["content"], std::string(385, 'a') + "... [truncated]");
  EXPECT_EQ(short_one["prompt"]["content_truncated"], true);
  EXPECT_EQ(short_one["prompt"]["project"], "work");
  // Only the answer was shortened; storage_truncation appears when the stored text itself is cut,
  // as with the 60000-byte prompt below.
  EXPECT_FALSE(short_one.contains("storage_truncation"));
  Json long_one = results[3]["structuredContent"];
  ASSERT_TRUE(long_one.contains("storage_truncation")) << long_one.dump();
  EXPECT_EQ(long_one["storage_truncation"]["original_bytes"], 60000);
  // The bound is an upper limit, so the test does not fix exactly where the stored text ends.
  EXPECT_LE(long_one["storage_truncation"]["stored_bytes"].get<int>(), 50000);
}

}  // namespace mem_capture_passive_test
}  // namespace velto::mcp

// mem_review and mem_timeline through `velto mcp` on the real binary.

#include <gtest/gtest.h>

#include <chrono>

#include "mcp/handlers/tool_session.hpp"
#include "memory/pins.hpp"
#include "memory/review.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace velto::mcp {
namespace mem_review_timeline_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;
using testing::ToolCall;

// One statement on the sandbox's store while no server holds it.
void exec_sql(const CliSandbox& box, std::string_view sql) {
  // Opens the store inside the test process and closes it again on return, so the next call_tools
  // starts its server on a released database.
  store::StoreOptions options;
  options.database_path = box.database();
  auto opened = search::open_store(std::move(options));
  ASSERT_TRUE(opened) << opened.error().debug();
  auto use = opened->use();
  auto done = store::execute(use.db(), sql, {});
  ASSERT_TRUE(done) << sql << ": " << done.error().debug();
}

ToolCall save_in(const std::string& session, const std::string& project, int n, const std::string& type,
                 std::string content = "") {
  // Empty content asks for a generated body that differs for each n: n = 2 gives "Body of memory 2
  // on subject s15838".
  if (content.empty()) content = "Body of memory " + std::to_string(n) + " on subject s" + std::to_string(n * 7919);
  return {"mem_save",
          {{"session_id", session},
           {"project", project},
           {"type", type},
           {"title", "Memory number " + std::to_string(n)},
           {"content", content}}};
}

ToolCall review(Json arguments) { return {"mem_review", std::move(arguments)}; }

// Keeps the order of the list, so a comparison checks sorting as well as membership.
std::vector<std::int64_t> ids_of(const Json& list) {
  std::vector<std::int64_t> out;
  for (const Json& m : list) out.push_back(m["id"].get<std::int64_t>());
  return out;
}

// Sets up memories through the tools, rewrites their dates by SQL, then runs one ordered batch of
// calls. Project demo starts with 26 due memories and other with 2. Lists placed before the marks
// see the full queue, and the one at index 15 sees what the marks and the delete left.
TEST(McpReview, ListsPagesAndMarks) {
  CliSandbox box;
  std::vector<ToolCall> setup = {{"mem_session_start", {{"id", "s1"}, {"project", "demo"}}},
                                 {"mem_session_start", {{"id", "s2"}, {"project", "other"}}}};
  for (int n = 1; n <= 25; ++n) setup.push_back(save_in("s1", "demo", n, "decision"));  // ids 1..25
  setup.push_back(save_in("s1", "demo", 26, "bugfix"));                                 // id 26
  setup.push_back(save_in("s2", "other", 27, "decision"));                              // id 27
  setup.push_back(save_in("s2", "other", 28, "policy"));                                // id 28
  for (const Json& r : call_tools(box, setup)) ASSERT_EQ(error_code_of(r), "") << r.dump();
  // All due on one date, memory 5 a year earlier.
  exec_sql(box, "UPDATE observations SET review_after = '2000-01-01 00:00:00'");
  // Makes memory 5 the oldest, so sorting by date puts it ahead of the lower ids.
  exec_sql(box, "UPDATE observations SET review_after = '1999-01-01 00:00:00' WHERE id = 5");
  // Memory 1 written long before it is marked, so the mark's updated_at differs from created_at
  // (and is shown) however fast the calls run.
  exec_sql(box,
           "UPDATE observations SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00' "
           "WHERE id = 1");

  // The checks below refer to these calls by position, so a new one belongs at the end. Call 0 has
  // white space around its action, which is trimmed, and carries arguments that matter just for
  // marking, which a list ignores. Call 1 shows that the action is case-sensitive.
  const std::vector<ToolCall> calls = {
      review({{"action", " list\n"}, {"project", "demo"}, {"observation_id", 3}, {"expected_project", "x"}}),  // 0
      review({{"action", "List"}}),                                                                            // 1
      review({{"action", ""}}),                                                                                // 2
      review({{"action", "list"}, {"project", "demo"}, {"limit", 50}}),                                        // 3
      review({{"action", "list"}, {"project", "demo"}, {"limit", 0}}),                                         // 4
      review({{"action", "list"}}),                                                                            // 5
      review({{"action", "list"}, {"project", "  "}}),                                                         // 6
      review({{"action", "mark_reviewed"}, {"expected_project", "demo"}}),                                     // 7
      review({{"action", "mark_reviewed"}, {"id", 1}}),                                                        // 8
      review({{"action", "mark_reviewed"},
              {"observation_id", 1},
              {"id", 2},
              {"expected_project", "demo"},
              {"project", "ignored"},
              {"limit", 1}}),                                                           // 9
      review({{"action", "mark_reviewed"}, {"id", 26}, {"expected_project", "demo"}}),  // 10
      review({{"action", "mark_reviewed"}, {"id", 27}, {"expected_project", "demo"}}),  // 11
      review({{"action", "mark_reviewed"}, {"id", 99}, {"expected_project", "demo"}}),  // 12
      {"mem_delete", {{"id", 2}, {"expected_project", "demo"}}},                        // 13
      review({{"action", "mark_reviewed"}, {"id", 2}, {"expected_project", "demo"}}),   // 14
      review({{"action", "list"}, {"project", "DEMO"}, {"limit", 20}}),                 // 15
      {"mem_get_observation", {{"id", 2}}},                                             // 16
  };
  auto results = call_tools(box, calls);
  // Returns a copy, so looking up a missing member cannot alter the results.
  auto answer = [&](std::size_t i) { return results[i]["structuredContent"]; };

  // Default page of 10, oldest date first, ties by id; the rest counted.
  EXPECT_EQ(answer(0)["action"], "list");
  EXPECT_EQ(answer(0)["count"], 10);
  // 26 due less the 10 shown.
  EXPECT_EQ(answer(0)["due_omitted"], 16);
  EXPECT_EQ(ids_of(answer(0)["observations"]), (std::vector<std::int64_t>{5, 1, 2, 3, 4, 6, 7, 8, 9, 10}));
  EXPECT_EQ(answer(0)["observations"][0]["state"], "needs_review");
  // The single observation member belongs to mark_reviewed answers; a list leaves it out.
  EXPECT_FALSE(answer(0).contains("observation"));
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(error_code_of(results[i]), "invalid_params");
    EXPECT_EQ(answer(i)["error"]["message"], "action must be one of: list, mark_reviewed");
  }
  EXPECT_EQ(error_code_of(results[2]), "invalid_params");
  // A limit of 50 is lowered to the maximum of 20, which leaves 6 of the 26 uncounted in the page.
  EXPECT_EQ(answer(3)["count"], 20);
  EXPECT_EQ(answer(3)["due_omitted"], 6);
  // A limit of 0 is raised to 1 rather than refused or read as no limit.
  EXPECT_EQ(answer(4)["count"], 1);
  // The directory's own project has nothing due; a blank project counts as none.
  for (std::size_t i : {5, 6}) {
    EXPECT_EQ(answer(i)["count"], 0) << answer(i).dump();
    EXPECT_TRUE(answer(i)["observations"].empty());
    // With nothing left over the member is absent, not zero.
    EXPECT_FALSE(answer(i).contains("due_omitted"));
  }
  EXPECT_EQ(answer(7)["error"]["message"], "observation_id is required for mark_reviewed");
  EXPECT_EQ(answer(8)["error"]["message"], "expected_project is required for mark_reviewed");

  // observation_id wins over id; a decision is due again six calendar months on.
  const Json marked = answer(9);
  EXPECT_EQ(marked["action"], "mark_reviewed");
  // Marking returns its memory under observation and leaves the list part empty, so count does not
  // include it.
  EXPECT_EQ(marked["count"], 0);
  EXPECT_TRUE(marked["observations"].empty());
  EXPECT_EQ(marked["observation"]["id"], 1);
  // Its review date now lies in the future, so it no longer needs review.
  EXPECT_FALSE(marked["observation"].contains("state"));
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  // Adding months keeps the day number, which may not exist in the new month. 31 August plus six
  // months gives 31 February, so ok() is false and the last day of February is used instead.
  const year_month_day due = today + months{6};
  const std::string due_text = memory::store_time_text(sys_days(due.ok() ? due : due.year() / due.month() / last));
  ASSERT_TRUE(marked["observation"]["review_after"].is_string()) << marked.dump();
  // Compares the first 10 characters, the date, because due_text is built from midnight and the
  // mark carries its own time of day.
  EXPECT_EQ(marked["observation"]["review_after"].get<std::string>().substr(0, 10), due_text.substr(0, 10));
  // The mark is this machine's own and moves no edit time (it would otherwise keep two synced
  // machines apart): the memory still reads as never updated.
  EXPECT_FALSE(marked["observation"].contains("updated_at")) << marked.dump();
  // A type without a window leaves the queue.
  EXPECT_FALSE(answer(10)["observation"].contains("review_after"));
  // Memory 27 is in other while the call expects demo.
  EXPECT_EQ(error_code_of(results[11]), "project_mismatch");
  EXPECT_EQ(error_code_of(results[12]), "observation_not_found");
  EXPECT_EQ(error_code_of(results[14]), "observation_deleted");
  // 26 were due; 1 and 26 reviewed and 2 deleted.
  EXPECT_EQ(answer(15)["count"], 20);
  // 23 remain due, and 20 of them are on the page. The project was given as DEMO, so its case does
  // not matter.
  EXPECT_EQ(answer(15)["due_omitted"], 3);
  EXPECT_EQ(ids_of(answer(15)["observations"])[0], 5);
  // A refused mark changed nothing.
  EXPECT_EQ(answer(16)["observation"]["review_after"], "2000-01-01 00:00:00");

  // The process override scopes the queue when no project is given.
  auto overridden = call_tools(box, {review({{"action", "list"}})}, {"mcp", "--project", "other"});
  // Both memories of other share one date, so they come in id order.
  EXPECT_EQ(ids_of(overridden[0]["structuredContent"]["observations"]), (std::vector<std::int64_t>{27, 28}));
}

// The state word reads a stored review time with white space around it as the time it is.
TEST(McpReview, TheStateWordTrimsTheStoredReviewTime) {
  CliSandbox box;
  std::vector<ToolCall> setup = {{"mem_session_start", {{"id", "s1"}, {"project", "demo"}}}};
  for (int n = 1; n <= 3; ++n) setup.push_back(save_in("s1", "demo", n, "decision"));
  for (const Json& r : call_tools(box, setup)) ASSERT_EQ(error_code_of(r), "") << r.dump();
  exec_sql(box, "UPDATE observations SET review_after = ' 2000-01-01 00:00:00\n' WHERE id = 1");
  // Besides the white space this uses the T and Z form with a fraction of a second, which must be
  // read as a time as well.
  exec_sql(box, "UPDATE observations SET review_after = '\t2000-01-01T00:00:00.5Z ' WHERE id = 2");
  // The case that catches a plain text comparison: a leading space sorts before any digit, so an
  // untrimmed 2999 would look long past.
  exec_sql(box, "UPDATE observations SET review_after = ' 2999-01-01 00:00:00 ' WHERE id = 3");
  auto results = call_tools(box, {{"mem_get_observation", {{"id", 1}}},
                                  {"mem_get_observation", {{"id", 2}}},
                                  {"mem_get_observation", {{"id", 3}}}});
  EXPECT_EQ(results[0]["structuredContent"]["observation"]["state"], "needs_review") << results[0].dump();
  EXPECT_EQ(results[1]["structuredContent"]["observation"]["state"], "needs_review") << results[1].dump();
  EXPECT_FALSE(results[2]["structuredContent"]["observation"].contains("state")) << results[2].dump();
}

// Session s1 holds memories 1 to 40 with 18 soft-deleted, and s2 holds 41 alone. The expected
// neighbours and totals all follow from that layout.
TEST(McpTimeline, NeighboursTotalsPreviewsAndProjectCheck) {
  CliSandbox box;
  std::vector<ToolCall> setup = {{"mem_session_start", {{"id", "s1"}, {"project", "demo"}}},
                                 {"mem_session_start", {{"id", "s2"}, {"project", "loose"}}}};
  // 416 bytes, with a two-byte character at bytes 385 and 386. A cut to 385 bytes would split it,
  // so the preview has to stop at 384.
  const std::string straddling = std::string(384, 'a') + "\xc3\xa9" + std::string(30, 'b');
  for (int n = 1; n <= 40; ++n) {
    std::string content;
    // Exactly the preview limit. For the other numbers content stays empty and save_in generates a
    // body.
    if (n == 19) content = std::string(400, 'w');
    if (n == 21) content = straddling;
    setup.push_back(save_in("s1", "demo", n, "manual", content));
  }
  setup.push_back(save_in("s2", "loose", 41, "manual"));
  setup.push_back({"mem_delete", {{"id", 18}, {"expected_project", "demo"}}});
  for (const Json& r : call_tools(box, setup)) ASSERT_EQ(error_code_of(r), "") << r.dump();
  // Clears the project directly in the table, giving a memory that belongs to none.
  exec_sql(box, "UPDATE observations SET project = NULL WHERE id = 41");

  const std::vector<ToolCall> calls = {
      {"mem_timeline", {{"observation_id", 20}}},                               // 0
      {"mem_timeline", {{"id", 1}}},                                            // 1
      {"mem_timeline", {{"observation_id", 40}}},                               // 2
      {"mem_timeline", {{"observation_id", 20}, {"before", 0}, {"after", 0}}},  // 3
      {"mem_timeline", {{"observation_id", 30}, {"before", 25}}},               // 4
      {"mem_timeline", {{"observation_id", 20}, {"project", " Demo "}}},        // 5
      {"mem_timeline", {{"observation_id", 20}, {"project", "other"}}},         // 6
      {"mem_timeline", {{"observation_id", 18}}},                               // 7
      {"mem_timeline", {{"observation_id", 99}}},                               // 8
      {"mem_timeline", {{"observation_id", 41}, {"project", "demo"}}},          // 9
      {"mem_timeline", {{"observation_id", 41}}},                               // 10
  };
  auto results = call_tools(box, calls);
  auto answer = [&](std::size_t i) { return results[i]["structuredContent"]; };

  const Json middle = answer(0);
  EXPECT_EQ(middle["focus"]["id"], 20);
  // Five neighbours a side by default, listed oldest first. The deleted 18 is skipped and its
  // place filled from further back, so the page reaches 14.
  EXPECT_EQ(ids_of(middle["before"]), (std::vector<std::int64_t>{14, 15, 16, 17, 19}));
  EXPECT_EQ(ids_of(middle["after"]), (std::vector<std::int64_t>{21, 22, 23, 24, 25}));
  EXPECT_EQ(middle["before_total"], 18);  // the deleted 18 is not counted
  // Memories 21 to 40. Totals count the session, not the page.
  EXPECT_EQ(middle["after_total"], 20);
  EXPECT_EQ(middle["session_info"]["id"], "s1");
  EXPECT_FALSE(middle.contains("hint"));
  // The last entry before the focus is memory 19, the one with 400 bytes.
  const Json exactly_400 = middle["before"][4];
  EXPECT_EQ(exactly_400["content"], std::string(400, 'w'));
  EXPECT_FALSE(exactly_400.contains("content_truncated"));
  EXPECT_FALSE(exactly_400.contains("updated_at"));
  EXPECT_FALSE(exactly_400.contains("sync_id"));
  const Json cut = middle["after"][0];
  // 384 bytes and the 15-byte marker make 399, one below the limit because the split character is
  // dropped whole.
  EXPECT_EQ(cut["content"], std::string(384, 'a') + "... [truncated]");
  EXPECT_EQ(cut["content_truncated"], true);

  EXPECT_TRUE(answer(1)["before"].empty());
  EXPECT_EQ(answer(1)["before_total"], 0);
  EXPECT_EQ(answer(1)["after"].size(), 5u);
  EXPECT_TRUE(answer(2)["after"].empty());
  // Memory 41 was saved later but in another session, so it is not a neighbour of 40.
  EXPECT_EQ(answer(2)["after_total"], 0);
  EXPECT_TRUE(answer(3)["before"].empty());
  EXPECT_TRUE(answer(3)["after"].empty());
  // Asking for no neighbours is valid and leaves the totals as they were.
  EXPECT_EQ(answer(3)["before_total"], 18);
  EXPECT_EQ(answer(3)["after_total"], 20);
  // The requested 25 is lowered to 20, while the total still counts 1 to 29 without 18, which is
  // 28.
  EXPECT_EQ(answer(4)["before"].size(), 20u);
  EXPECT_EQ(answer(4)["before_total"], 28);
  // The project was given as " Demo ", so it is trimmed and compared without regard to case.
  EXPECT_EQ(answer(5)["focus"]["id"], 20);
  EXPECT_EQ(error_code_of(results[6]), "project_mismatch");
  EXPECT_EQ(answer(6)["error"]["message"], "observation 20 does not belong to project other");
  // A deleted memory is skipped as a neighbour but refused as the focus.
  EXPECT_EQ(error_code_of(results[7]), "observation_deleted");
  EXPECT_EQ(error_code_of(results[8]), "observation_not_found");
  // A memory without a project does not match a named one. When the call names no project, as in
  // call 10, it is shown.
  EXPECT_EQ(answer(9)["error"]["message"], "observation 41 does not belong to project demo");
  EXPECT_EQ(answer(10)["focus"]["id"], 41);
  EXPECT_FALSE(answer(10)["focus"].contains("project"));
}

}  // namespace mem_review_timeline_test
}  // namespace velto::mcp

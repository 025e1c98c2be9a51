// mem_update and mem_get_observation through `velto mcp` on the real binary.

#include <gtest/gtest.h>

#include "mcp/handlers/tool_session.hpp"
#include "support/git_repo.hpp"

namespace velto::mcp {
namespace mem_update_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;
using testing::ToolCall;

// Arguments for mem_save under session s1 and project demo, so a list of calls has to start that
// session before using them. The tests then address memories by fixed ids, 1 for the first save
// and 2 for the second, which makes the order of the saves part of each test.
Json save(const std::string& title, const std::string& content, const std::string& type = "manual") {
  return {{"session_id", "s1"}, {"project", "demo"}, {"title", title}, {"content", content}, {"type", type}};
}

// Adds the target id and the project guard to the fields under test. An empty expected is sent as
// an empty string rather than left out, which is how the "no project" mismatch below is reached.
Json update(std::int64_t id, Json fields, const std::string& expected = "demo") {
  fields["id"] = id;
  fields["expected_project"] = expected;
  return fields;
}

// Sends all the refused updates in one session and reads memory 1 once at the end, so a refused
// call that still wrote to it would show there. Some cases break two rules, and the answer
// expected is that of the check reached first: replace alone does not count as a field to update,
// while replace with content gets as far as the missing find.
TEST(McpUpdate, ErrorTableInCheckOrderChangesNothing) {
  CliSandbox box;
  struct Case {
    Json arguments;
    std::string code;
    // Left empty where only the code is compared.
    std::string message;
  };
  // Against the body "aaa bbb ccc", "Cache" occurs only in the title and so is not found, "a"
  // occurs at offsets 0, 1 and 2 and so is ambiguous, and finding the whole body with no replace
  // would leave it empty.
  const std::vector<Case> cases = {
      {update(1, {{"replace", "z"}}), "invalid_params", "provide at least one field to update"},
      {update(1, {{"replace", "z"}, {"content", "new"}}), "invalid_params",
       "replace needs find: name the span to replace, or write the whole body with content"},
      {update(1, {{"find", ""}, {"content", "new"}}), "invalid_params", "find cannot be empty"},
      {update(1, {{"find", "aaa"}, {"content", "new"}}), "invalid_params",
       "find and content are two ways to write the body; pass one"},
      {update(1, {{"find", "Cache"}}), "edit_not_found", "find is not in the stored body; nothing was changed"},
      {update(1, {{"find", "a"}}), "edit_ambiguous",
       "find matches 3 times in the stored body; a find/replace edits exactly one span, so nothing was changed"},
      {update(1, {{"find", "aaa bbb ccc"}}), "invalid_params",
       "content is required: a memory with no body records nothing"},
      {update(1, {{"title", "   "}}), "invalid_params",
       "title is required: a memory with no title cannot be found again"},
      {update(1, {{"title", "x"}}, "other"), "project_mismatch",
       "observation 1 belongs to demo, and expected_project says other; nothing was changed"},
      {update(1, {{"title", "x"}}, ""), "project_mismatch",
       "observation 1 belongs to demo, and expected_project says no project; nothing was changed"},
      {update(99, {{"title", "x"}}), "observation_not_found", "observation not found: 99"},
      {update(1, {{"project", "  "}}), "invalid_project", "project name cannot be empty"},
      {update(1, {{"project", "stranger"}}), "unknown_project", ""},
      {update(2, {{"title", "x"}}), "observation_deleted", ""},
  };
  // Memory 2 is deleted without hard_delete, so it can still be recognised: updating it answers
  // observation_deleted, where the unused id 99 answers observation_not_found.
  std::vector<ToolCall> calls = {{"mem_session_start", {{"id", "s1"}, {"project", "demo"}}},
                                 {"mem_save", save("Cache layout", "aaa bbb ccc")},
                                 {"mem_save", save("Gone", "soon deleted")},
                                 {"mem_delete", {{"id", 2}, {"expected_project", "demo"}}}};
  // Four setup calls come before the cases, so case i is answered at results[4 + i].
  const std::size_t first = calls.size();
  for (const Case& c : cases) calls.emplace_back("mem_update", c.arguments);
  // Has to stay the last call, since the closing checks read results.back().
  calls.emplace_back("mem_get_observation", Json{{"id", 1}, {"include_history", true}});
  auto results = call_tools(box, calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& error = results[first + i]["structuredContent"]["error"];
    SCOPED_TRACE(cases[i].arguments.dump());
    EXPECT_EQ(error_code_of(results[first + i]), cases[i].code) << results[first + i].dump();
    if (!cases[i].message.empty()) {
      EXPECT_EQ(error["message"], cases[i].message);
    }
  }
  const Json after = results.back()["structuredContent"];
  EXPECT_EQ(after["observation"]["content"], "aaa bbb ccc");
  EXPECT_EQ(after["observation"]["title"], "Cache layout");
  EXPECT_FALSE(after["observation"].contains("revision_count"));  // still 1: no refused call revised it
  // History was asked for, so its absence means the refused calls kept no version.
  EXPECT_FALSE(after.contains("versions"));
}

// Memory 1 carries the revisions and versions, memory 2 the body sizes, and memory 3 the
// find/replace edits, the metadata, a project move and both kinds of deletion. An update starts
// from what the previous one on the same memory left, so moving or dropping a call changes the
// values expected further down, as well as the result indexes.
TEST(McpUpdate, RevisionsReportWhatTheyReplacedAndHistoryReadsThemBack) {
  CliSandbox box;
  // Start of the shrink steps on memory 2, from 600 bytes to 300 and then to 149.
  const std::string body600(600, 'x');
  const std::string big(50001, 'b');
  // Sent, this is 49990 + 9 + 100 + 10 = 50109 bytes, over the 50000 bound; it fits only because
  // the private span is taken out before the body is measured.
  const std::string fits = std::string(49990, 'p') + "<private>" + std::string(100, 's') + "</private>";
  std::vector<ToolCall> calls = {
      {"mem_session_start", {{"id", "s1"}, {"project", "demo"}}},                                // 0
      {"mem_save", save("Cache layout", "aaa bbb ccc", "decision")},                             // 1: id 1
      {"mem_save", save("Long body", body600)},                                                  // 2: id 2
      {"mem_save", save("Three", "xxx")},                                                        // 3: id 3
      {"mem_update", update(1, {{"type", "policy"}})},                                           // 4
      {"mem_update", update(1, {{"title", "Cache layout v2"}})},                                 // 5
      {"mem_update", update(1, {{"find", "bbb"}, {"replace", "BBB"}})},                          // 6
      {"mem_update", update(3, {{"find", "xx"}, {"replace", "y"}})},                             // 7
      {"mem_update", update(3, {{"find", "y"}})},                                                // 8
      {"mem_update", update(2, {{"content", std::string(300, 'h')}})},                           // 9
      {"mem_update", update(2, {{"content", std::string(149, 'q')}})},                           // 10
      {"mem_update", update(2, {{"content", big}})},                                             // 11
      {"mem_update", update(2, {{"content", fits}})},                                            // 12
      {"mem_update", update(3, {{"project", "demo"}, {"scope", "bogus"}, {"topic_key", " "}})},  // 13
      {"mem_update", update(3, {{"project", "work"}})},                                          // 14
      {"mem_update", update(3, {{"title", "Moved"}}, "WORK")},                                   // 15
      {"mem_get_observation", {{"observation_id", 1}, {"include_history", true}}},               // 16
      {"mem_get_observation", {{"id", 2}}},                                                      // 17
      {"mem_delete", {{"id", 3}, {"expected_project", "work"}}},                                 // 18
      {"mem_get_observation", {{"id", 3}, {"include_history", false}}},                          // 19
      {"mem_delete", {{"id", 3}, {"expected_project", "work"}, {"hard_delete", true}}},          // 20
      {"mem_get_observation", {{"id", 3}}},                                                      // 21
  };
  auto results = call_tools(box, calls);
  // Returns a copy, so looking up an absent key with [] adds a null to that copy and cannot
  // disturb a later contains check on results.
  auto answer = [&](std::size_t i) { return results[i]["structuredContent"]; };
  // Call 21 reads the memory that call 20 removed for good, so it is the one refusal expected.
  // ASSERT ends the test on any other mismatch, before the checks below look into an answer of the
  // wrong kind.
  for (std::size_t i = 0; i < results.size(); ++i)
    ASSERT_EQ(error_code_of(results[i]), i == 21 ? "observation_not_found" : "") << i << results[i].dump();

  // Metadata only: a revision, but nothing replaced and no version kept.
  EXPECT_EQ(answer(4)["observation"]["type"], "policy");
  EXPECT_EQ(answer(4)["observation"]["revision_count"], 2);
  EXPECT_FALSE(answer(4).contains("replaced_bytes"));
  EXPECT_FALSE(answer(4).contains("hint"));
  // A title change reports the unchanged body's length.
  EXPECT_EQ(answer(5)["replaced_bytes"], 11);
  // The body is 11 bytes before and after, so nothing shrank.
  EXPECT_FALSE(answer(5).contains("hint"));
  EXPECT_EQ(answer(6)["observation"]["content"], "aaa BBB ccc");
  // Occurrences do not overlap: "xx" in "xxx" is one span, the first two characters.
  EXPECT_EQ(answer(7)["observation"]["content"], "yx");
  // A find without a replace deletes the span, which turns "yx" into "x".
  EXPECT_EQ(answer(8)["observation"]["content"], "x");
  // Exactly half is no shrink; one byte less is.
  EXPECT_EQ(answer(9)["replaced_bytes"], 600);
  EXPECT_FALSE(answer(9).contains("hint"));
  // 149 doubled is 298, under 300, so the hint appears; 150 would have been exactly half.
  EXPECT_EQ(answer(10)["replaced_bytes"], 300);
  EXPECT_EQ(answer(10)["hint"],
            "This replaced 300 bytes with under half as many. Read the previous version with "
            "mem_get_observation include_history if that was not intended.");
  // The storage bound: measured after redaction; the answer's body is a preview.
  EXPECT_EQ(answer(11)["storage_truncation"]["original_bytes"], 50001);
  // Only the ceiling is checked, not the exact place of the cut.
  EXPECT_LE(answer(11)["storage_truncation"]["stored_bytes"].get<int>(), 50000);
  EXPECT_EQ(answer(11)["observation"]["content_truncated"], true);
  EXPECT_LE(answer(11)["observation"]["content"].get<std::string>().size(), 400u);
  EXPECT_FALSE(answer(12).contains("storage_truncation"));
  // Normalised metadata: a blank topic key removes it, an unknown scope is project.
  EXPECT_EQ(answer(13)["observation"]["project"], "demo");
  EXPECT_EQ(answer(13)["observation"]["scope"], "project");
  EXPECT_FALSE(answer(13)["observation"].contains("topic_key"));
  // The project, scope and topic key are metadata, so no body is reported as replaced.
  EXPECT_FALSE(answer(13).contains("replaced_bytes"));
  // The directory's own project is accepted; the guard compares normalised names.
  EXPECT_EQ(answer(14)["observation"]["project"], "work");
  // Call 14 moved the memory to work, so the guard has to name the new project from here on, and
  // "WORK" matches it.
  EXPECT_EQ(answer(15)["observation"]["title"], "Moved");

  // History: newest first, whole.
  const Json history = answer(16);
  // A version carries the revision number its text had before it was replaced. The title change
  // took revision 2 to 3 and kept 2, and the find/replace took 3 to 4 and kept 3. The type change
  // from 1 to 2 kept none, hence two versions at revision 4.
  ASSERT_EQ(history["versions"].size(), 2u) << history.dump();
  EXPECT_EQ(history["versions"][0]["revision"], 3);
  EXPECT_EQ(history["versions"][0]["content"], "aaa bbb ccc");
  EXPECT_EQ(history["versions"][0]["title"], "Cache layout v2");
  EXPECT_EQ(history["versions"][1]["revision"], 2);
  EXPECT_EQ(history["versions"][1]["title"], "Cache layout");
  EXPECT_EQ(history["observation"]["revision_count"], 4);
  EXPECT_FALSE(history.contains("replaced_bytes"));
  // A whole body, never previewed, and where it was written from.
  const Json whole = answer(17);
  const auto whole_bytes = whole["observation"]["content"].get<std::string>().size();
  // The 49990 leading characters survive, which leaves at most ten bytes for anything standing in
  // for the private span.
  EXPECT_GE(whole_bytes, 49990u);
  EXPECT_LE(whole_bytes, 50000u);
  EXPECT_FALSE(whole["observation"].contains("content_truncated"));
  // Memory 2 has had its body replaced four times, but call 17 did not ask for history.
  EXPECT_FALSE(whole.contains("versions"));
  EXPECT_TRUE(!whole.contains("directory") || whole["directory"].is_string());
  // A soft-deleted memory reads whole with its state; a hard-deleted one is gone.
  EXPECT_EQ(answer(19)["observation"]["state"], "deleted");
  EXPECT_TRUE(answer(19)["observation"].contains("deleted_at"));
  // The body that call 8 left is still readable after the soft delete.
  EXPECT_EQ(answer(19)["observation"]["content"], "x");
  EXPECT_EQ(results[21]["structuredContent"]["error"]["message"], "observation not found: 3");
}

// Two repositories under the working directory leave no single project to detect there. Naming a
// project that a session start has declared still works, an undeclared one is refused, and an edit
// that names no new project goes through.
TEST(McpUpdate, AmbiguousDirectoryAcceptsAKnownProject) {
  CliSandbox box;
  testing::make_repo(box.work() / "alpha");
  testing::make_repo(box.work() / "beta");
  auto results = call_tools(box, {
                                     {"mem_session_start", {{"id", "s1"}, {"project", "demo"}}},
                                     {"mem_session_start", {{"id", "s2"}, {"project", "target"}}},
                                     {"mem_save", save("Cache layout", "aaa bbb ccc")},
                                     {"mem_update", update(1, {{"project", "Target"}})},
                                     {"mem_update", update(1, {{"project", "stranger"}}, "target")},
                                     {"mem_update", update(1, {{"title", "Still editable"}}, "target")},
                                 });
  // The later updates all act on this memory, so the test stops if it was not saved.
  ASSERT_EQ(error_code_of(results[2]), "") << results[2].dump();
  // "Target" is stored as "target", the name the next two calls pass as their guard.
  EXPECT_EQ(results[3]["structuredContent"]["observation"]["project"], "target") << results[3].dump();
  // The same undeclared name answers unknown_project in the error table above, where the directory
  // is not ambiguous.
  EXPECT_EQ(error_code_of(results[4]), "ambiguous_project");
  EXPECT_TRUE(results[4]["structuredContent"].contains("recovery_token"));
  EXPECT_EQ(results[5]["structuredContent"]["observation"]["title"], "Still editable");
}

}  // namespace mem_update_test
}  // namespace velto::mcp

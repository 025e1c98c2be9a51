// mem_doctor, mem_stats, mem_merge_projects and mem_current_project through `velto mcp` on the
// real binary.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "doctor/diagnostics.hpp"
#include "mcp/handlers/tool_session.hpp"
#include "support/git_repo.hpp"

namespace velto::mcp {
namespace mem_administration_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;

// Entry i of results answers call i of the list, so inserting a call shifts the indexes below. The
// first call files two learnings under the override project, elsewhere, which the last call then
// counts.
TEST(McpAdministration, DoctorChecksAndProjects) {
  CliSandbox box;
  auto results = call_tools(box,
                            {{"mem_capture_passive", {{"content", testing::numbered_learnings(2)}}},
                             {"mem_doctor", Json::object()},
                             {"mem_doctor", {{"check", "foreign_keys"}}},
                             {"mem_doctor", {{"check", " foreign_keys "}}},
                             {"mem_doctor", {{"check", "stale_citations"}}},
                             {"mem_doctor", {{"check", "no\"pe"}}},
                             {"mem_doctor", {{"project", "Ghost"}}},
                             {"mem_doctor", {{"project", "  "}}},
                             {"mem_doctor", {{"project", "ELSEWHERE"}}}},
                            {"mcp", "--project", "elsewhere"});
  // No check and no project were given, so this is the unfiltered report: many checks, with
  // neither the check nor the project_stats field.
  Json whole = results[1]["structuredContent"];
  EXPECT_EQ(whole["project"], "work") << "the detected project, not the override";
  EXPECT_GT(whole["checks"].size(), 10u);
  EXPECT_FALSE(whole.contains("check"));
  EXPECT_FALSE(whole.contains("project_stats"));
  // Calls 2 and 3 differ only in the spaces around the code. The spaces are ignored when the check
  // is looked up, but the check field repeats the argument as it was typed.
  for (int i : {2, 3}) {
    Json one = results[i]["structuredContent"];
    ASSERT_EQ(one["checks"].size(), 1u) << one.dump();
    EXPECT_EQ(one["checks"][0]["code"], "foreign_keys");
  }
  EXPECT_EQ(results[2]["structuredContent"]["check"], "foreign_keys");
  EXPECT_EQ(results[3]["structuredContent"]["check"], " foreign_keys ");
  // The code is refused with its own explanation and not as unknown, unlike the next call.
  EXPECT_EQ(error_code_of(results[4]), "invalid_params");
  EXPECT_EQ(results[4]["structuredContent"]["error"]["message"],
            "check \"stale_citations\" reads the repository of the directory it is run from and runs git, so only "
            "`velto doctor --check stale_citations` can ask for it; it is not part of an unfiltered report");
  // The sentence itself is pinned by the doctor's own test; here the tool names the code as given.
  std::string codes;
  // The expected list is built from the doctor's own array, so adding a check needs no edit here.
  // The conditional leaves the separator out before the first code.
  for (std::string_view code : doctor::DOCTOR_CHECK_CODES) codes += (codes.empty() ? "" : ", ") + std::string(code);
  // The quote inside the requested code is escaped in the message, so no"pe appears as no\"pe
  // between its quotes.
  EXPECT_EQ(results[5]["structuredContent"]["error"]["message"],
            "unknown check \"no\\\"pe\"; valid codes are " + codes);
  // Ghost comes back in lower case because the name is normalized before the lookup fails.
  EXPECT_EQ(results[6]["structuredContent"]["error"]["message"], "unknown project \"ghost\"");
  // A project of only spaces adds no statistics, as if none had been given.
  EXPECT_FALSE(results[7]["structuredContent"].contains("project_stats"));
  // Naming a project moves the report from work to that project and adds its statistics; ELSEWHERE
  // matches the stored lower-case name.
  Json matched = results[8]["structuredContent"];
  EXPECT_EQ(matched["project"], "elsewhere");
  EXPECT_EQ(matched["project_stats"]["name"], "elsewhere");
  EXPECT_EQ(matched["project_stats"]["observation_count"], 2);
}

TEST(McpAdministration, StatsAndMerges) {
  CliSandbox box;
  // The order matters: three learnings get ids 1 to 3 in the new store, number 3 is soft-deleted,
  // and statistics are taken before and after the merge.
  auto results = call_tools(box, {{"mem_capture_passive", {{"content", testing::numbered_learnings(3)}}},
                                  {"mem_delete", {{"id", 3}, {"expected_project", "work"}}},
                                  {"mem_stats", Json::object()},
                                  {"mem_merge_projects", {{"from", " , ,"}, {"to", "x"}}},
                                  {"mem_merge_projects", {{"from", "work"}, {"to", "  "}}},
                                  {"mem_merge_projects", {{"from", "Work , ghost"}, {"to", "Merged"}}},
                                  {"mem_stats", Json::object()}});
  EXPECT_EQ(results[1]["structuredContent"]["status"], "soft_deleted") << results[1].dump();
  Json stats = results[2]["structuredContent"];
  // Three were saved and one was soft-deleted, so 3 - 1 = 2 are counted, here and in the project's
  // own entry.
  EXPECT_EQ(stats["total_observations"], 2);
  EXPECT_EQ(stats["total_sessions"], 1);
  ASSERT_EQ(stats["projects"].size(), 1u);
  EXPECT_EQ(stats["projects"][0]["name"], "work");
  EXPECT_EQ(stats["projects"][0]["observation_count"], 2);
  EXPECT_FALSE(stats.contains("projects_omitted"));
  // " , ," splits into blank names only, so it counts as a missing 'from', just as a blank 'to'
  // counts as missing.
  for (int i : {3, 4}) {
    EXPECT_EQ(error_code_of(results[i]), "invalid_params");
    EXPECT_EQ(results[i]["structuredContent"]["error"]["message"], "both 'from' and 'to' are required");
  }
  Json merged = results[5]["structuredContent"];
  // "Merged" is normalized to merged, and so is the result's canonical name.
  EXPECT_EQ(merged["canonical"], "merged") << merged.dump();
  // The source list is split at commas, trimmed and folded to lower case. ghost has nothing
  // stored, so it is left out of the merged sources without failing the call.
  EXPECT_EQ(merged["sources_merged"], Json::array({"work"}));
  // This is three where the statistics said two, because the merge moves the soft-deleted memory
  // as well.
  EXPECT_EQ(merged["observations_updated"], 3);
  EXPECT_EQ(merged["sessions_updated"], 1);
  EXPECT_EQ(merged["canonical_created"], true);
  EXPECT_EQ(results[6]["structuredContent"]["projects"][0]["name"], "merged");
}

TEST(McpAdministration, CurrentProjectOfTheDirectory) {
  CliSandbox box;
  // Two repositories below the working directory leave no single candidate for the project, which
  // makes detection ambiguous.
  testing::make_repo(box.work() / "alpha");
  testing::make_repo(box.work() / "beta");
  Json ambiguous = call_tools(box, {{"mem_current_project", Json::object()}})[0]["structuredContent"];
  // An undecided project is an empty string in the answer and comes with a hint; the call itself
  // does not fail.
  EXPECT_EQ(ambiguous["project"], "");
  EXPECT_EQ(ambiguous["project_source"], "ambiguous");
  EXPECT_EQ(ambiguous["available_projects"], Json::array({"alpha", "beta"}));
  EXPECT_EQ(ambiguous["error_hint"], "ambiguous project: multiple git repositories found in cwd");
  EXPECT_EQ(ambiguous["cwd"], box.work().string());
  Json overridden = call_tools(box, {{"mem_current_project", Json::object()}},
                               {"mcp", "--project", "chosen"})[0]["structuredContent"];
  EXPECT_EQ(overridden["project"], "chosen");
  EXPECT_EQ(overridden["project_source"], "process_override");
  EXPECT_FALSE(overridden.contains("error_hint"));
  // The override settles only the project and its source. The candidates and the path still
  // describe the directory, so they equal those of the ambiguous answer.
  EXPECT_EQ(overridden["available_projects"], ambiguous["available_projects"]);
  EXPECT_EQ(overridden["project_path"], ambiguous["project_path"]);
}

}  // namespace mem_administration_test
}  // namespace velto::mcp

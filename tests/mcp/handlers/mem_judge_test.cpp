// mem_judge and mem_compare through `velto mcp` on the real binary.

#include <gtest/gtest.h>

#include "mcp/handlers/stored_texts.hpp"
#include "mcp/handlers/tool_session.hpp"

namespace velto::mcp {
namespace mem_judge_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;
using testing::stored_texts;

// Tail of the invalid_relation message. The tests compare whole messages for equality, so the
// words, their order and the punctuation here must match what the tools answer.
const std::string kWords = "expected one of related, compatible, scoped, conflicts_with, supersedes, not_conflict";

// Three memories of work (3 soft-deleted) and one of other; rel-p a pending candidate 1 → 2,
// written by hand so that the test does not hang on the candidate search's scores.
void seed(const CliSandbox& box) {
  // Ids follow the order of the saves, so the memories become 1 to 4. The two tools that name no
  // session store into work, which is why the delete of memory 3 expects that project. The
  // function returns void because ASSERT_* needs it.
  auto results = call_tools(
      box, {{"mem_save", {{"title", "Uploader retry budget"}, {"content", "Five tries with backoff."}}},
            {"mem_save", {{"title", "Uploader backoff cap"}, {"content", "Capped at thirty seconds."}}},
            {"mem_save", {{"title", "Deleted note"}, {"content", "Goes away."}}},
            {"mem_session_start", {{"id", "s-other"}, {"project", "other"}}},
            {"mem_save", {{"session_id", "s-other"}, {"title", "Elsewhere"}, {"content", "Another project."}}},
            {"mem_delete", {{"id", 3}, {"expected_project", "work"}}}});
  for (const Json& r : results) ASSERT_EQ(error_code_of(r), "") << r.dump();
  // Runs after the calls have finished. The DELETE drops whatever relations the saves may have
  // produced, so rel-p is the one row left. Source and target are read from observations because a
  // relation holds sync ids, not the numeric ids the tools take. Without the commit, Python would
  // roll the insert back when the connection closes.
  const auto added = testing::run_program(
      "/usr/bin/python3",
      {"-c",
       "import sqlite3, sys\n"
       "c = sqlite3.connect(sys.argv[1])\n"
       "c.execute(\"DELETE FROM memory_relations\")\n"
       "c.execute(\"INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status, "
       "created_at, updated_at) SELECT 'rel-p', a.sync_id, b.sync_id, 'pending', 'pending', datetime('now'), "
       "datetime('now') FROM observations a, observations b WHERE a.id = 1 AND b.id = 2\")\n"
       "c.commit()\n",
       box.database().string()});
  ASSERT_EQ(added.status, 0) << added.err;
}

// Gives an empty string when there is no such row. The query does not look at deletion, so it also
// finds the soft-deleted memory 3.
std::string sync_of(const CliSandbox& box, int id) {
  auto t = stored_texts(box, "SELECT sync_id FROM observations WHERE id = " + std::to_string(id));
  return t.empty() ? std::string() : t[0];
}

// The eight refusals and then four accepted verdicts on the same relation go out as one ordered
// batch. The answers to the accepted ones therefore sit at refused.size() + 0 to + 3, and each
// verdict starts from the state its predecessor left.
TEST(McpJudge, VerdictsOnACandidateAndTheirRefusals) {
  CliSandbox box;
  seed(box);
  // Read before any verdict, when rel-p still runs from a to b. The direction checks below compare
  // against these two.
  const std::string a = sync_of(box, 1), b = sync_of(box, 2);
  struct Case {
    Json arguments;
    std::string code;
    std::string message;
  };
  auto judge = [](std::string id, std::string relation) { return Json{{"judgment_id", id}, {"relation", relation}}; };
  // Valid apart from the confidence, which lies above the upper bound of 1.0, so no other rule can
  // cause the refusal.
  Json confident = judge("rel-p", "related");
  confident["confidence"] = 2;
  Json no_side = judge("rel-p", "supersedes");
  Json wrong_side = judge("rel-p", "supersedes");
  wrong_side["superseding_id"] = 99;
  // Some rows pin the order of the checks: with both fields blank, judgment_id is the one
  // reported. Others show that trimming serves just to detect a blank relation. The verb itself is
  // matched exactly, so a leading space or a capital letter is refused and quoted back as sent.
  const std::vector<Case> refused = {
      {judge(" \t", ""), "invalid_params", "judgment_id is required"},
      {judge("rel-p", "  "), "invalid_params", "relation is required"},
      {judge("rel-none", "related"), "relation_not_found", "relation not found: rel-none"},
      {judge("rel-p", " supersedes"), "invalid_relation", "invalid relation verb \" supersedes\"; " + kWords},
      {judge("rel-p", "Supersedes"), "invalid_relation", "invalid relation verb \"Supersedes\"; " + kWords},
      {confident, "invalid_params", "confidence must be between 0.0 and 1.0"},
      {no_side, "invalid_params",
       "a supersedes verdict must say which memory supersedes: send superseding_id=1 if memory 1 supersedes memory "
       "2, or superseding_id=2 if memory 2 supersedes memory 1"},
      {wrong_side, "invalid_params",
       "superseding_id 99 is neither memory of this pair; send superseding_id=1 or superseding_id=2, the id of the "
       "memory that supersedes the other"},
  };
  std::vector<testing::ToolCall> calls;
  for (const Case& c : refused) calls.emplace_back("mem_judge", c.arguments);
  // Still pending after every refusal.
  Json related = judge("rel-p", "related");
  // Memory 2 is the target, so this would turn the pair round if it were honoured for related. The
  // source and target checks below show that it is not.
  related["superseding_id"] = 2;
  related["reason"] = "   ";
  // Longer than the 400 bytes an answer shows but far below the storage bound, so the answer
  // shortens it while storage does not.
  related["evidence"] = std::string(500, 'e');
  // No session has this id. The verdict is accepted all the same and the id comes back as sent.
  related["session_id"] = "no-such-session";
  related["confidence"] = 0.5;
  calls.emplace_back("mem_judge", related);
  Json swap = judge("rel-p", "supersedes");
  // Names the current target as the superseding memory, which has to become the source: a to b
  // turns into b to a.
  swap["superseding_id"] = 2;
  swap["reason"] = std::string(60000, 'r');
  calls.emplace_back("mem_judge", swap);
  Json exact = judge("rel-p", "not_conflict");
  // Exactly the storage bound, one byte short of being cut. The empty session_id beside it counts
  // as none.
  exact["reason"] = std::string(50000, 'x');
  exact["session_id"] = "";
  calls.emplace_back("mem_judge", exact);
  Json whole = judge("rel-p", "conflicts_with");
  // Exactly the length an answer shows in full, so it must come back without a marker.
  whole["reason"] = std::string(400, 'w');
  calls.emplace_back("mem_judge", whole);
  auto results = call_tools(box, calls);

  // Results line up with refused because the refusals were queued first and in the same order. The
  // trace is cut to 200 characters to keep a failure readable.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].arguments.dump().substr(0, 200));
    EXPECT_EQ(error_code_of(results[i]), refused[i].code) << results[i].dump();
    EXPECT_EQ(results[i]["structuredContent"]["error"]["message"], refused[i].message);
  }
  // superseding_id is ignored for any word but supersedes; a blank reason is none.
  const Json first = results[refused.size()]["structuredContent"]["relation"];
  // Stops the test when the answer holds no relation, since the lines below read members from a
  // const value, where a missing key is not allowed.
  ASSERT_TRUE(first.is_object()) << results[refused.size()].dump();
  EXPECT_EQ(first["sync_id"], "rel-p");
  EXPECT_EQ(first["source_id"], a);
  EXPECT_EQ(first["target_id"], b);
  EXPECT_EQ(first["relation"], "related");
  EXPECT_EQ(first["judgment_status"], "judged");
  // A verdict through mem_judge is credited to the agent, while the rows mem_compare writes carry
  // velto and system.
  EXPECT_EQ(first["marked_by_actor"], "agent");
  EXPECT_EQ(first["marked_by_kind"], "agent");
  EXPECT_FALSE(first.contains("marked_by_model"));
  EXPECT_FALSE(first.contains("reason"));
  // The marker takes 15 bytes of the 400 an answer may show, which leaves 385 for the text.
  EXPECT_EQ(first["evidence"], std::string(385, 'e') + "... [truncated]");
  EXPECT_EQ(first["evidence_truncated"], true);
  EXPECT_FALSE(first.contains("evidence_storage_truncation"));
  EXPECT_EQ(first["session_id"], "no-such-session");
  EXPECT_EQ(first["confidence"], 0.5);

  // A supersedes verdict naming the target swaps the pair; the oversized reason reports its cut.
  const Json second = results[refused.size() + 1]["structuredContent"]["relation"];
  // The swap is made on the stored relation, so source and target are exchanged in the answer too.
  EXPECT_EQ(second["source_id"], b);
  EXPECT_EQ(second["target_id"], a);
  EXPECT_EQ(second["reason_storage_truncation"], (Json{{"original_bytes", 60000}, {"stored_bytes", 50000}}));
  // Two limits apply in turn: storage keeps 50000 of the 60000 bytes, then the answer shows 400 of
  // those, marker included.
  EXPECT_EQ(second["reason"].get<std::string>().size(), 400u);
  EXPECT_EQ(second["reason_truncated"], true);
  // The verdict before this one set evidence and a session. A new verdict replaces them rather
  // than keeping what it leaves out.
  EXPECT_FALSE(second.contains("evidence"));
  EXPECT_FALSE(second.contains("session_id"));

  // A judged relation is judged again; a reason of exactly the bound is not a storage cut.
  const Json third = results[refused.size() + 2]["structuredContent"]["relation"];
  EXPECT_EQ(third["relation"], "not_conflict");
  EXPECT_FALSE(third.contains("reason_storage_truncation"));
  // The two flags are independent: 50000 bytes fit in storage whole but are still shortened in the
  // answer.
  EXPECT_EQ(third["reason_truncated"], true);
  EXPECT_FALSE(third.contains("session_id"));
  const Json fourth = results[refused.size() + 3]["structuredContent"]["relation"];
  EXPECT_EQ(fourth["reason"], std::string(400, 'w'));
  EXPECT_FALSE(fourth.contains("reason_truncated"));
  // Reads the column itself: the last reason has replaced the 50000-byte one. The cast is there
  // because the helper returns texts.
  EXPECT_EQ(stored_texts(box, "SELECT CAST(length(reason) AS TEXT) FROM memory_relations WHERE sync_id = 'rel-p'"),
            std::vector<std::string>{"400"});
}

// A judge's text that is not blank is kept as written, white space at its ends included.
TEST(McpJudge, JudgmentTextsAreStoredAsGiven) {
  CliSandbox box;
  seed(box);
  const std::string reason = "  kept as written\n", evidence = "\tline one\nline two  ";
  const std::string reasoning = " different settings <private>key</private> ";
  // The second call joins memories 1 and 3, which have no relation yet, so it adds a row after
  // rel-p and ORDER BY id gives the two reasons in call order.
  auto results = call_tools(
      box,
      {{"mem_judge", {{"judgment_id", "rel-p"}, {"relation", "related"}, {"reason", reason}, {"evidence", evidence}}},
       {"mem_compare", {{"memory_id_a", 1}, {"memory_id_b", 3}, {"relation", "related"}, {"reasoning", reasoning}}}});
  for (const Json& r : results) ASSERT_EQ(error_code_of(r), "") << r.dump();
  EXPECT_EQ(results[0]["structuredContent"]["relation"]["reason"], reason);
  // mem_compare's reasoning goes into the same reason column. The private span is replaced before
  // storing, and the spaces around it stay.
  EXPECT_EQ(stored_texts(box, "SELECT reason FROM memory_relations ORDER BY id"),
            (std::vector<std::string>{reason, " different settings [REDACTED] "}));
  EXPECT_EQ(stored_texts(box, "SELECT evidence FROM memory_relations WHERE sync_id = 'rel-p'"),
            std::vector<std::string>{evidence});
}

// A cut is reported by the length a text had once redacted; a blank text over the bound is not
// stored, and says so.
TEST(McpJudge, StorageCutsCountTheRedactedText) {
  CliSandbox box;
  seed(box);
  // As sent this is 120019 bytes. Redaction turns the private span into the 10 bytes of
  // [REDACTED], leaving 10 + 60000 = 60010, and that is the length the cut must report.
  const std::string reason = "<private>" + std::string(60000, 'p') + "</private>" + std::string(60000, 'r');
  auto results = call_tools(box, {{"mem_judge",
                                   {{"judgment_id", "rel-p"},
                                    {"relation", "related"},
                                    {"reason", reason},
                                    {"evidence", std::string(50001, ' ')}}}});
  ASSERT_EQ(error_code_of(results[0]), "") << results[0].dump().substr(0, 300);
  const Json relation = results[0]["structuredContent"]["relation"];
  EXPECT_EQ(relation["reason_storage_truncation"], (Json{{"original_bytes", 60010}, {"stored_bytes", 50000}}));
  // One byte over the bound and entirely blank: the cut is reported with nothing stored, so
  // evidence itself is absent.
  EXPECT_EQ(relation["evidence_storage_truncation"], (Json{{"original_bytes", 50001}, {"stored_bytes", 0}}));
  EXPECT_FALSE(relation.contains("evidence"));
}

// Ten refusals come first, then four accepted calls whose effects build on one another. The table
// is read once at the end, so it also shows that no refused call left a row.
TEST(McpCompare, VerdictsOnAnyPairAndTheirRefusals) {
  CliSandbox box;
  seed(box);
  const std::string a = sync_of(box, 1), b = sync_of(box, 2), deleted = sync_of(box, 3);
  struct Case {
    Json arguments;
    std::string code;
    std::string message;
  };
  auto compare = [](std::int64_t x, std::int64_t y, std::string relation) {
    return Json{{"memory_id_a", x}, {"memory_id_b", y}, {"relation", relation}};
  };
  const std::string positive = "memory_id_a and memory_id_b must be positive observation IDs";
  const std::string self = "memory_id_a and memory_id_b must name two different observations";
  Json confident = compare(1, 2, "related");
  confident["confidence"] = -0.5;
  // Where a row breaks two rules it fixes which is reported: a bad id comes before a blank
  // relation, and of two unknown ids the first is named. Memory 4 is the one from the other
  // project.
  const std::vector<Case> refused = {
      {compare(0, 2, ""), "invalid_params", positive},
      {compare(1, -4, "related"), "invalid_params", positive},
      {compare(2, 2, "supersedes"), "invalid_params", self},
      {compare(1, 1, "not_conflict"), "invalid_params", self},
      {compare(1, 2, " \n"), "invalid_params", "relation is required"},
      {compare(99, 98, "related"), "observation_not_found", "observation not found: 99"},
      {compare(1, 98, "related"), "observation_not_found", "observation not found: 98"},
      {compare(1, 2, "Related"), "invalid_relation", "invalid relation verb \"Related\"; " + kWords},
      {confident, "invalid_params", "confidence must be between 0.0 and 1.0"},
      {compare(1, 4, "related"), "cross_project_relation",
       "a relation joins two memories of one project, and these are in work and other"},
  };
  std::vector<testing::ToolCall> calls;
  for (const Case& c : refused) calls.emplace_back("mem_compare", c.arguments);
  // Without a relation, not_conflict writes nothing; with one it settles it (here the pending rel-p,
  // named the other way round).
  calls.emplace_back("mem_compare", compare(1, 3, "not_conflict"));
  // The pair is found in either order. The stored row keeps its direction from a to b, as
  // not_conflict does not turn it.
  Json settle = compare(2, 1, "not_conflict");
  settle["reasoning"] = "different settings";
  settle["model"] = "  ";
  calls.emplace_back("mem_compare", settle);
  // A soft-deleted memory is accepted, and a pair without a relation gets a new one.
  Json fresh = compare(3, 1, "supersedes");
  // Set here so that the next call on this pair, which sends neither model nor confidence, can be
  // seen to clear both.
  fresh["model"] = "haiku";
  fresh["confidence"] = 0.75;
  fresh["reasoning"] = " ";
  calls.emplace_back("mem_compare", fresh);
  // The same pair again updates that relation; supersedes sets the direction asked for.
  calls.emplace_back("mem_compare", compare(1, 3, "supersedes"));
  auto results = call_tools(box, calls);

  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].arguments.dump());
    EXPECT_EQ(error_code_of(results[i]), refused[i].code) << results[i].dump();
    EXPECT_EQ(results[i]["structuredContent"]["error"]["message"], refused[i].message);
  }
  const std::size_t n = refused.size();
  // An empty sync_id is how the answer says that no relation was written.
  EXPECT_EQ(results[n]["structuredContent"], (Json{{"sync_id", ""}}));
  EXPECT_EQ(results[n + 1]["structuredContent"], (Json{{"sync_id", "rel-p"}}));
  const std::string made = results[n + 2]["structuredContent"]["sync_id"].get<std::string>();
  EXPECT_TRUE(made.starts_with("rel-")) << made;
  // The prefix of 4 characters and 16 more.
  EXPECT_EQ(made.size(), 20u);
  EXPECT_EQ(results[n + 3]["structuredContent"]["sync_id"], made);

  // Each row becomes one string. The nullable columns go through ifnull because joining a NULL
  // with || would make the whole string NULL. The second row runs from memory 1 to memory 3, the
  // reverse of the call that created it.
  EXPECT_EQ(
      stored_texts(box,
                   "SELECT sync_id || ' ' || source_id || ' ' || target_id || ' ' || relation || ' ' || "
                   "judgment_status || ' ' || marked_by_actor || '/' || marked_by_kind || ' ' || "
                   "ifnull(marked_by_model, '-') || ' ' || ifnull(reason, '-') || ' ' || "
                   "ifnull(confidence, '-') FROM memory_relations ORDER BY id"),
      (std::vector<std::string>{"rel-p " + a + " " + b + " not_conflict judged velto/system - different settings -",
                                made + " " + a + " " + deleted + " supersedes judged velto/system - - -"}));
}

}  // namespace mem_judge_test
}  // namespace velto::mcp

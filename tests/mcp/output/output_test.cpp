/*
 * Checks how tool answers become text: filled records go through `output_text` or `write_output`
 * and are compared with exact JSON, and the rules for previews, context size, review state and
 * short times are tested at their limits. `tool_answers()` is shared by two tests, one comparing
 * it by position with the golden list, the other validating it in Python against the published
 * schemas. The context tests hold `fit_context_to_byte_limit` to a plain model that drops one
 * entry at a time. Times are judged against a fixed clock, so results do not depend on the day.
 */
#include "mcp/output/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/schema.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json_reader.hpp"

namespace velto::mcp::output {
namespace output_test {

using nlohmann::ordered_json;

// A memory in its most ordinary condition. Both counters at 1 and the state "active" are values
// the writer leaves out, so tests that start from here see only the members they change
// themselves.
ObservationOutput memory(std::int64_t id) {
  ObservationOutput o;
  o.id = id;
  o.sync_id = "obs-" + std::to_string(id);
  o.session_id = "s1";
  o.type = "decision";
  o.title = "Use WAL";
  o.content = "Readers never block the writer.";
  o.scope = "project";
  o.revision_count = 1;
  o.duplicate_count = 1;
  o.state = "active";
  o.created_at = "2026-01-02 03:04:05";
  return o;
}

// The path is unset, so `project_path` does not appear in answers built with this.
ProjectEnvelope envelope() { return {"velto", "git_remote", std::nullopt}; }

TEST(McpOutputWriter, LeavesMembersOutByTheirOwnTest) {
  ObservationOutput o = memory(7);
  EXPECT_EQ(output_text(o),
            R"({"id":7,"sync_id":"obs-7","session_id":"s1","type":"decision","title":"Use WAL",)"
            R"("content":"Readers never block the writer.","scope":"project","created_at":"2026-01-02 03:04:05"})");
  // Zero is written while 1 is left out, so the test for this counter is "differs from 1", not "is
  // not zero".
  o.revision_count = 0;
  o.duplicate_count = 2;
  o.state = "needs_review";
  o.pinned = true;
  o.topic_key = "db/wal";
  o.content_truncated = true;
  o.updated_at = "2026-01-03 00:00:00";
  o.caveats = {{"superseded_by", 9, "Use rollback journal"}};
  // Members come out in the writer's fixed order, whatever order they were set in above:
  // `topic_key` stands before `revision_count`, and the caveats are last.
  EXPECT_EQ(output_text(o),
            R"({"id":7,"sync_id":"obs-7","session_id":"s1","type":"decision","title":"Use WAL",)"
            R"("content":"Readers never block the writer.","scope":"project","topic_key":"db/wal",)"
            R"("revision_count":0,"duplicate_count":2,"state":"needs_review","pinned":true,)"
            R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-03 00:00:00","content_truncated":true,)"
            R"("caveats":[{"relation":"superseded_by","other_id":9,"other_title":"Use rollback journal"}]})");
}

TEST(McpOutputWriter, WritesGoldenRecordsOfTheTools) {
  SaveOutput save;
  save.status = "inserted";
  save.envelope = envelope();
  // The unset topic key and the state "active" both drop out, which leaves only id, type and title
  // in the expected text.
  save.observation = {12, "decision", "Use WAL", std::nullopt, "active"};
  save.judgment_required = true;
  save.judgment_status = "pending";
  save.judgment_id = "rel-00112233aabbccdd";
  // The whole-numbered score is written as -10.0, so a reader still sees a floating point number.
  save.candidates = {{4, "Old WAL note", "discovery", std::nullopt, -10.0, "rel-00112233aabbccdd"}};
  save.storage_truncation = Truncation{50010, 50000};
  EXPECT_EQ(
      output_text(save),
      R"({"status":"inserted","project":"velto","project_source":"git_remote",)"
      R"("observation":{"id":12,"type":"decision","title":"Use WAL"},"judgment_required":true,)"
      R"("judgment_status":"pending","judgment_id":"rel-00112233aabbccdd",)"
      R"("candidates":[{"id":4,"title":"Old WAL note","type":"discovery","score":-10.0,)"
      R"("judgment_id":"rel-00112233aabbccdd"}],"storage_truncation":{"original_bytes":50010,"stored_bytes":50000}})");

  SaveOutput none;
  none.status = "deduplicated";
  // An empty project is written as an empty string and not left out. Here the path is set, so
  // `project_path` appears as well.
  none.envelope = {"", "all_projects", "/p"};
  none.observation = {1, "manual", "t", "k", "deleted"};
  // An empty `candidates` list and a false `judgment_required` are still written, while the unset
  // judgment members disappear.
  EXPECT_EQ(output_text(none),
            R"({"status":"deduplicated","project":"","project_source":"all_projects","project_path":"/p",)"
            R"("observation":{"id":1,"type":"manual","title":"t","topic_key":"k","state":"deleted"},)"
            R"("judgment_required":false,"candidates":[]})");

  // Here a false `pinned` is written, since it is the result of the call. In a memory record the
  // same value is left out.
  EXPECT_EQ(output_text(PinOutput{3, "obs-3", false}), R"({"id":3,"sync_id":"obs-3","pinned":false})");
  EXPECT_EQ(output_text(DeleteOutput{3, false, "soft_deleted"}),
            R"({"id":3,"hard_delete":false,"status":"soft_deleted"})");
  EXPECT_EQ(output_text(CompareOutput{""}), R"({"sync_id":""})");

  DoctorOutput doctor;
  doctor.healthy = true;
  doctor.version = "velto 0.5.0";
  doctor.schema_version = 3;
  doctor.schema_supported = 3;
  doctor.journal_mode = "wal";
  doctor.busy_timeout_ms = 5000;
  // The two unset check results are treated differently: `foreign_key_violations` appears as null,
  // while `integrity_check` is missing from the text altogether.
  EXPECT_EQ(output_text(doctor),
            R"({"healthy":true,"version":"velto 0.5.0","schema_version":3,"schema_supported":3,"checks":[],)"
            R"("foreign_key_violations":null,"observations":0,"observation_fts_rows":0,"prompts":0,)"
            R"("prompt_fts_rows":0,"pending_mutations":0,"journal_mode":"wal","busy_timeout_ms":5000,"issues":[]})");

  SearchOutput search;
  search.envelope = envelope();
  search.count = 1;
  SearchResultOutput hit;
  // The braces fill id, type, title and content by position. The lines after it set both counters
  // to 1 and the state to "active", so that they drop out of the expected hit.
  hit.memory = {5, "bugfix", "t", "c"};
  hit.memory.revision_count = 1;
  hit.memory.duplicate_count = 1;
  hit.memory.state = "active";
  hit.memory.created_at = "2026-01-01 00:00:00";
  hit.memory.scope = "personal";
  hit.partial = true;
  search.results = {hit};
  EXPECT_EQ(output_text(search),
            R"({"project":"velto","project_source":"git_remote","count":1,"results":[{"id":5,"type":"bugfix",)"
            R"("title":"t","content":"c","scope":"personal","created_at":"2026-01-01 00:00:00","partial":true}]})");
}

TEST(McpOutputWriter, NeverFailsOnStoredBytesOrOddNumbers) {
  // The title ends in the first byte of a two-byte character. The writer puts U+FFFD, the bytes EF
  // BF BD, in its place and does not throw. JSON has no NaN, so the score becomes null.
  CandidateOutput c{1, "caf\xC3", "t", std::nullopt, std::numeric_limits<double>::quiet_NaN(), "j"};
  EXPECT_EQ(output_text(c),
            "{\"id\":1,\"title\":\"caf\xEF\xBF\xBD\",\"type\":\"t\",\"score\":null,\"judgment_id\":\"j\"}");
  c.score = 10.0;
  c.title = "{project} \x01";
  EXPECT_EQ(output_text(c), R"({"id":1,"title":"{project} \u0001","type":"t","score":10.0,"judgment_id":"j"})");
  RelationOutput r;
  r.id = -1;
  // Infinity has no JSON form either and is written as null, like NaN above. The negative id is
  // written as it stands.
  r.confidence = std::numeric_limits<double>::infinity();
  EXPECT_NE(output_text(r).find(R"("id":-1,)"), std::string::npos);
  EXPECT_NE(output_text(r).find(R"("confidence":null,)"), std::string::npos);
}

TEST(McpOutputPreview, CutsAtACharacterBoundaryAtOrBelow385) {
  // 400 bytes still pass whole. From 401 on, the text is cut to 385 bytes and gets a 15-byte
  // marker, so a cut preview is no longer than the longest uncut one.
  EXPECT_EQ(reply_preview(std::string(400, 'a')).text, std::string(400, 'a'));
  EXPECT_FALSE(reply_preview(std::string(400, 'a')).truncated);
  Preview p = reply_preview(std::string(401, 'a'));
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.text, std::string(385, 'a') + "... [truncated]");
  EXPECT_EQ(p.text.size(), 400u);
  // A three-byte character over bytes 384..386 is left out whole.
  Preview m = reply_preview(std::string(384, 'a') + "\xE2\x82\xAC" + std::string(100, 'b'));
  // Byte 385 lies inside the character, so the cut steps back to 384, and the preview is 384 + 15
  // = 399 bytes.
  EXPECT_EQ(m.text, std::string(384, 'a') + "... [truncated]");
  // Bytes that are no UTF-8 at all end the walk too.
  EXPECT_TRUE(reply_preview(std::string(500, '\x80')).truncated);
}

// Its length is part of the byte counts below: a change of wording here also moves the 350 in the
// empty-store test.
constexpr std::string_view kDefaultLanguage =
    "Write each memory in the language the user is writing in, not in English by default; keep identifiers, "
    "paths and error strings as they are. Search in that language too, and try another if nothing comes back.";

// The smallest context the tests use: no entries, no hint, an empty project and only the language
// note. Tests add to it just what they measure.
ContextOutput empty_context() {
  ContextOutput c;
  c.envelope = {"", "all_projects", std::nullopt};
  c.memory_language = std::string(kDefaultLanguage);
  return c;
}

TEST(McpContextFit, AnEmptyStoreAcrossProjectsIsExactly350Bytes) {
  ContextOutput c = empty_context();
  EXPECT_EQ(output_text(c).size(), 350u);
  // The limit is inclusive: a text of exactly 350 bytes fits and comes back unchanged.
  ContextOutput fitted = fit_context_to_byte_limit(c, 350);
  EXPECT_EQ(output_text(fitted), output_text(c));
  ContextOutput unmet = fit_context_to_byte_limit(c, 349);
  EXPECT_TRUE(unmet.byte_limit_unmet);
  // At 349 there is nothing left to drop, so the answer is returned with the flag set. `substr`
  // takes off the closing brace before the new member is added, which makes 349 + 25 = 374 bytes:
  // an unmet answer is longer than the plain one.
  EXPECT_EQ(output_text(unmet), output_text(c).substr(0, 349) + ",\"byte_limit_unmet\":true}");
}

TEST(McpContextFit, DropsEntriesInItsOrderAndCountsThem) {
  ContextOutput c = empty_context();
  // The two full memories and the two short ones together. Fitting leaves this number alone and
  // reports what it dropped in separate counters.
  c.count = 4;
  c.observations = {memory(1), memory(2)};
  c.also_remembered = {{3, "manual", "three", {}}, {4, "manual", "four", {}}};
  c.sessions = {{"s1", "velto", "2026-01-01 00:00:00", std::nullopt, std::nullopt, 2}};
  c.prompts = {{"how?", "2026-01-01 00:00:00"}, {"why?", "2026-01-01 00:00:01"}};
  const std::size_t whole = output_text(c).size();

  // One byte too few costs exactly one entry, taken from the end of `also_remembered`: id 4 goes
  // and id 3 stays.
  ContextOutput one = fit_context_to_byte_limit(c, whole - 1);
  ASSERT_EQ(one.also_remembered.size(), 1u);
  EXPECT_EQ(one.also_remembered[0].id, 3);
  EXPECT_EQ(one.memories_omitted, 1u);
  // The drop also brings in the `memories_omitted` member, so the entry removed has to be larger
  // than the counter it adds.
  EXPECT_LE(output_text(one).size(), whole - 1);
  EXPECT_NE(output_text(one).find(R"("memories_omitted":1)"), std::string::npos);

  // Everything but the sessions goes before a session does.
  ContextOutput sessions_only = c;
  // Builds by hand the answer expected once memories and prompts are gone, with both counters
  // filled in. Its exact size is then used as the limit, so one byte less would cost the session
  // too.
  sessions_only.observations.clear();
  sessions_only.also_remembered.clear();
  sessions_only.prompts.clear();
  sessions_only.memories_omitted = 4;
  sessions_only.prompts_omitted = 2;
  ContextOutput fitted = fit_context_to_byte_limit(c, output_text(sessions_only).size());
  EXPECT_TRUE(fitted.observations.empty());
  EXPECT_TRUE(fitted.prompts.empty());
  EXPECT_EQ(fitted.sessions.size(), 1u);
  EXPECT_EQ(fitted.memories_omitted, 4u);
  EXPECT_EQ(fitted.prompts_omitted, 2u);
  EXPECT_FALSE(fitted.byte_limit_unmet);

  // Prompts go only once both memory lists are empty, the newest memory first.
  ContextOutput memories = fit_context_to_byte_limit(c, whole - 150);
  // 150 bytes are saved by dropping memories alone, so both prompts are still present.
  EXPECT_EQ(memories.prompts.size(), 2u);
  if (!memories.observations.empty()) {
    // Entries leave from the back of the list, so if any full memory is left, it must include the
    // first one. The condition allows for neither having survived.
    EXPECT_EQ(memories.observations[0].id, 1);
  }

  // No answer fits into 10 bytes, so everything is dropped: 2 + 2 memories, two prompts and one
  // session, each in its own counter, with the flag set. `count` still says 4.
  ContextOutput floor = fit_context_to_byte_limit(c, 10);
  EXPECT_TRUE(floor.byte_limit_unmet);
  EXPECT_EQ(floor.memories_omitted, 4u);
  EXPECT_EQ(floor.prompts_omitted, 2u);
  EXPECT_EQ(floor.sessions_omitted, 1u);
  EXPECT_EQ(floor.count, 4u);
}

TEST(McpContextFit, MeasuresBytesNotCharacters) {
  ContextOutput c = empty_context();
  c.also_remembered = {{1, "manual", "\xE2\x82\xAC\xE2\x82\xAC", {}}};
  const std::size_t with = output_text(c).size();
  c.also_remembered[0].title = "";
  EXPECT_EQ(with - output_text(c).size(), 6u);
}

TEST(McpContextFit, GivesTheDropByDropAnswerAtEveryBoundary) {
  // A full answer, and one of the shortest entries each list can hold, whose drops shorten the
  // text least: by less than the counter member they bring, were the entry any shorter.
  ContextOutput full = empty_context();
  // The dash takes three bytes and each quote needs a backslash, so the size of the written text
  // differs from the number of characters.
  full.hint = "Nothing here \u2014 \"quoted\"";
  // Each title is seven letters longer than the one before, so successive drops shorten the text
  // by different amounts and the limits tested are unevenly spaced.
  for (std::int64_t i = 1; i <= 12; ++i) {
    ObservationOutput o = memory(i);
    o.title = "caf\xC3\xA9 " + std::string(static_cast<std::size_t>(i) * 7, 'x');
    full.observations.push_back(std::move(o));
  }
  // Ids 13 to 40 make 28 short entries, which with the 12 full ones give the 40 set as `count`.
  for (std::int64_t i = 13; i <= 40; ++i)
    full.also_remembered.push_back({i, "bugfix", "line " + std::to_string(i), {{"superseded_by", 2, "newer"}}});
  for (int i = 0; i < 9; ++i) full.prompts.push_back({std::string(static_cast<std::size_t>(i) * 30, 'p'), "2026"});
  for (int i = 0; i < 11; ++i) full.sessions.push_back({"s" + std::to_string(i), "velto", "2026", "2027", "sum", i});
  full.count = 40;

  ContextOutput shortest = empty_context();
  // With eleven empty entries the omitted counter passes from 9 to 10 and grows by a digit during
  // the walk, just where each drop saves the least.
  for (int i = 0; i < 11; ++i) shortest.also_remembered.push_back({0, "", "", {}});
  shortest.observations = {memory(0)};
  for (int i = 0; i < 11; ++i) shortest.prompts.push_back({"", ""});
  shortest.sessions = {{"", "", "", std::nullopt, std::nullopt, 0}};

  for (const ContextOutput& record : {full, shortest}) {
    // The walk the rule makes, one drop at a time; a limit's answer is the first text that fits.
    std::vector<std::string> walk = {output_text(record)};
    // `drop_last_context_entry` removes one entry and keeps the counters up to date, and returns
    // false once nothing is left. After the loop `last` is the emptied record from which the unmet
    // answer is made.
    ContextOutput last = record;
    while (drop_last_context_entry(last)) walk.push_back(output_text(last));
    last.byte_limit_unmet = true;
    const std::string unmet = output_text(last);
    // Besides 0 and 1, each text of the walk contributes its own size and the sizes one below and
    // one above, the points where the answer can change.
    std::vector<std::size_t> limits = {0, 1};
    for (const std::string& text : walk) limits.insert(limits.end(), {text.size() - 1, text.size(), text.size() + 1});
    for (std::size_t limit : limits) {
      SCOPED_TRACE(limit);
      // Takes the first text in walk order that fits, not the shortest, so the expected answer is
      // the one with the fewest drops.
      auto fitting = std::find_if(walk.begin(), walk.end(), [&](const std::string& t) { return t.size() <= limit; });
      EXPECT_EQ(output_text(fit_context_to_byte_limit(record, limit)), fitting == walk.end() ? unmet : *fitting);
    }
  }
}

// One filled record per tool, each member the writer can leave out given once.
std::vector<std::pair<std::string, ordered_json>> tool_answers() {
  // Holds a value in each optional member, and counters and flags that differ from those the
  // writer leaves out, so the records below that embed it show the full shape of a memory.
  ObservationOutput full = memory(2);
  full.tool_name = "Edit";
  full.project = "velto";
  full.topic_key = "a/b";
  full.revision_count = 3;
  full.last_seen_at = "2026-01-03 00:00:00";
  full.review_after = "2026-07-01 00:00:00";
  full.prompt_sync_id = "prompt-1";
  full.state = "needs_review";
  full.pinned = true;
  full.updated_at = "2026-01-04 00:00:00";
  full.deleted_at = "2026-01-05 00:00:00";
  full.content_truncated = true;
  full.caveats = {{"conflicts_with", 3, "Other"}};
  SessionOutput session{"s1", "velto", "/w", "2026-01-01 00:00:00", "2026-01-01 01:00:00", "sum", true};
  // Filled by position, with several strings side by side. A member added or moved in the struct
  // shifts these values, and the golden text is what reveals a swap between two members of the
  // same type.
  RelationOutput relation{7,
                          "rel-1",
                          "obs-1",
                          "obs-2",
                          "supersedes",
                          "why",
                          true,
                          "ev",
                          true,
                          Truncation{60000, 50000},
                          Truncation{51000, 50000},
                          0.5,
                          "judged",
                          "agent",
                          "agent",
                          "m",
                          "s1",
                          "2026-01-01 00:00:00",
                          "2026-01-01 00:00:00"};
  std::vector<std::pair<std::string, ordered_json>> out;
  // Stores the JSON value rather than its text, because the schema test needs it as an instance
  // and the golden test writes it out later. The order of the calls is the order of the golden
  // list, so a new record needs its golden at the same position.
  auto add = [&](std::string tool, const auto& record) { out.emplace_back(std::move(tool), write_output(record)); };

  SaveOutput save;
  save.status = "revised";
  save.hint = "h";
  save.envelope = {"velto", "config", "/w"};
  save.observation = {1, "decision", "t", "k", "needs_review"};
  save.judgment_required = true;
  save.judgment_status = "pending";
  save.judgment_id = "rel-2";
  save.candidates = {{4, "t", "bugfix", "k", -1.5, "rel-2"}};
  save.storage_truncation = Truncation{2, 1};
  save.replaced_bytes = 90;
  save.session_id = "manual-save-velto";
  save.caveats = {{"superseded_by", 5, "x"}};
  add("mem_save", save);
  // Only status and envelope are set, which gives the smallest save answer beside the full one
  // above.
  add("mem_session_summary", SaveOutput{.status = "inserted", .envelope = envelope()});
  add("mem_update",
      ObservationResultOutput{full, "/w", Truncation{3, 2}, 40, "h", {{1, "t", "c", "2026-01-01 00:00:00"}}});
  // The opposite of the `mem_update` record: a plain memory without path, truncation, hint or
  // versions.
  add("mem_get_observation", ObservationResultOutput{memory(1)});
  add("mem_review", ReviewOutput{"mark_reviewed", 1, 4, {full}, full, "h"});
  add("mem_suggest_topic_key", SuggestTopicKeyOutput{"decision/use-wal"});
  add("mem_delete", DeleteOutput{1, true, "deleted"});
  add("mem_consolidate", ConsolidateOutput{full, {relation}, {1, 2}});
  SearchResultOutput hit;
  // Positional again, and each value differs from what the writer leaves out, so even the rarely
  // seen members of a search hit end up in the golden text.
  hit.memory = {5,
                "bugfix",
                "t",
                "c",
                "Edit",
                "other",
                "personal",
                "k",
                2,
                3,
                "2026-01-01 00:00:00",
                "2026-01-01 00:00:00",
                "p",
                "deleted",
                true,
                "2026-01-01 00:00:00",
                "2026-01-01 00:00:00",
                "2026-01-01 00:00:00",
                true,
                {{"conflicts_with", 1, "x"}}};
  hit.partial = true;
  hit.semantic = true;
  add("mem_search", SearchOutput{{"", "all_projects", std::nullopt}, 1, {hit}, "h"});
  ContextOutput context = empty_context();
  context.envelope = {"velto", "git_root", "/w"};
  context.count = 2;
  context.hint = "h";
  context.observations = {full};
  context.also_remembered = {{3, "manual", "x", {{"superseded_by", 1, "y"}}}};
  context.pinned_omitted = 1;
  context.sessions = {{"s1", "velto", "2026-01-01 00:00:00", "2026-01-01 00:00:00", "sum", 4}};
  context.prompts = {{"how?", "2026-01-01 00:00:00"}};
  // The three omitted counters have different values, so one written under another's name would
  // show up in the golden comparison.
  context.memories_omitted = 1;
  context.prompts_omitted = 2;
  context.sessions_omitted = 3;
  context.byte_limit_unmet = true;
  add("mem_context", context);
  add("mem_save_prompt",
      PromptResultOutput{
          envelope(), {1, "prompt-1", "s1", true, "c", "velto", "2026-01-01 00:00:00"}, Truncation{5, 4}});
  add("mem_session_start", SessionResultOutput{session, std::nullopt});
  // The same session as above, now with a storage cut. The pair covers the record both with and
  // without `storage_truncation`.
  add("mem_session_end", SessionResultOutput{session, Truncation{9, 8}});
  add("mem_pin", PinOutput{1, "obs-1", true});
  add("mem_unpin", PinOutput{1, "obs-1", false});
  TimelineEntryOutput entry{2,
                            "s1",
                            "t",
                            "x",
                            "c",
                            "Edit",
                            "velto",
                            "project",
                            "k",
                            2,
                            2,
                            "2026-01-02 00:00:00",
                            "2026-01-01 00:00:00",
                            "2026-01-03 00:00:00",
                            "2026-01-04 00:00:00",
                            true,
                            true,
                            {{"conflicts_with", 3, "z"}}};
  // One neighbour on one side and none on the other, so the timeline is written both with entries
  // and with an empty list.
  add("mem_timeline", TimelineOutput{full, {entry}, {}, session, 1, 0, "h"});
  add("mem_capture_passive", CapturePassiveOutput{envelope(), 3, 1, 1, 1, "h", "s1"});
  add("mem_merge_projects", MergeProjectsOutput{"velto", {"old"}, 1, 2, 3, true, 1, true});
  add("mem_current_project", CurrentProjectOutput{"velto", "git_remote", "/w", "/w", {"velto"}, "w", "e"});
  DoctorOutput doctor;
  doctor.project = "velto";
  doctor.check = "fts_rows";
  doctor.project_stats = ProjectStatsOutput{"velto", 1, 2, 3, "2026-01-01 00:00:00", {"/w"}};
  doctor.version = "velto 0.5.0";
  doctor.checks = {{"fts_rows", false, "d", "error"}};
  doctor.integrity_check = std::vector<std::string>{"ok"};
  // The second violation has no row id, so both the number and the missing value have to satisfy
  // the schema.
  doctor.foreign_key_violations = std::vector<ForeignKeyViolationOutput>{{"observations", 4, "sessions", 0},
                                                                         {"prompts", std::nullopt, "sessions", 1}};
  doctor.foreign_key_violations_omitted = 2;
  doctor.observation_fts_ok = false;
  doctor.prompt_fts_ok = true;
  doctor.issues = {"x"};
  add("mem_doctor", doctor);
  // A record left at its defaults, under a name already used. The list allows a tool to appear
  // more than once, so the barest answer is checked beside the filled one.
  add("mem_doctor", DoctorOutput{});
  add("mem_stats", StatsOutput{1, 2, 3, {{"velto", 1, 2, 3, "2026-01-01 00:00:00"}, {"x", 0, 0, 0, std::nullopt}}, 5});
  add("mem_judge", JudgeOutput{relation});
  add("mem_compare", CompareOutput{"rel-9"});
  add("mem_stats", StatsOutput{});
  // Only the action is given, which covers a review answer without the single memory that the
  // `mark_reviewed` record above contains.
  add("mem_review", ReviewOutput{"list"});
  return out;
}

#include "output_goldens.inc"

TEST(McpOutputWriter, EveryToolAnswerMatchesItsGolden) {
  auto answers = tool_answers();
  // An ASSERT, because the loop uses one index for both lists and would read past the end of the
  // goldens if a record had been added without one.
  ASSERT_EQ(answers.size(), std::size(kAnswerGoldens));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The names are compared as well, so a record added in the wrong place shows up as a shift in
    // order and not only as differing JSON.
    EXPECT_EQ(answers[i].first, kAnswerGoldens[i].tool);
    EXPECT_EQ(util::json_text(answers[i].second), kAnswerGoldens[i].json) << answers[i].first;
  }
}

TEST(McpOutputSchema, EveryAnswerValidatesAgainstItsPublishedSchema) {
  // Looked up before any work is done, so a missing interpreter fails with a hint at the setup
  // script instead of a spawn error further down.
  auto python = platform::find_program("python3");
  ASSERT_TRUE(python) << "python3 is installed by scripts/setup";
  testing::TempDir dir;
  ordered_json cases = ordered_json::array();
  std::set<std::string> covered;
  for (auto& [tool, answer] : tool_answers()) {
    // The lookup gives null for a tool without an output schema. It has to be checked here,
    // because the pointer is dereferenced a few lines below.
    const ordered_json* handed = tool_output_schema(tool);
    ASSERT_NE(handed, nullptr) << tool;
    covered.insert(tool);
    // The schema goes through `publish_output_schema` first, so the published form is what gets
    // checked. Each case also holds an error object, so a tool's schema has to accept a refusal as
    // well as a real answer.
    cases.push_back({{"tool", tool},
                     {"schema", publish_output_schema(*handed)},
                     {"instances", {answer, {{"error", {{"code", "invalid_params"}, {"message", "m"}}}}}}});
  }
  for (const ToolDefinition& t : tool_catalogue()) {
    // Ties `tool_answers()` to the catalogue: a tool added there fails here until it has at least
    // one filled record.
    EXPECT_TRUE(covered.contains(std::string(t.name))) << t.name;
    // Input schemas are valid draft 2020-12 schemas too, and {} is checked against them.
    cases.push_back({{"tool", std::string(t.name) + " input"},
                     {"schema", publish_input_schema(*tool_input_schema(t.name))},
                     {"instances", ordered_json::array()}});
  }
  // The unnamed stream closes at the end of the statement, so the file is complete before Python
  // reads it.
  std::ofstream(dir / "cases.json") << util::json_text(cases);
  // `check_schema` raises on a malformed schema, which ends the script with a traceback and a
  // non-zero exit. Instances that do not match are collected and printed, so one run lists them
  // together.
  const std::string script =
      "import json, sys\n"
      "from jsonschema import Draft202012Validator as V\n"
      "bad = []\n"
      "for c in json.load(open(sys.argv[1])):\n"
      "    V.check_schema(c['schema'])\n"
      "    for i in c['instances']:\n"
      "        for e in V(c['schema']).iter_errors(i):\n"
      "            bad.append(c['tool'] + ': ' + e.message)\n"
      "print('\\n'.join(bad) if bad else 'valid')\n";
  auto child = platform::spawn({.program = "python3", .args = {"-c", script, (dir / "cases.json").string()}});
  ASSERT_TRUE(child) << child.error().message;
  // Reading to the end before waiting keeps a long report from filling the pipe and blocking the
  // child.
  std::string said = platform::read_to_end(child->take_stdout().get());
  auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(status);
  // Separates a script that broke, for instance over a missing module or a bad schema, from one
  // that ran and reported mismatches.
  EXPECT_TRUE(status->exited_with(0)) << status->describe();
  EXPECT_EQ(said, "valid\n");
}

}  // namespace output_test
}  // namespace velto::mcp::output

namespace velto::mcp::output {
namespace output_test {

TEST(McpOutputState, ReadsBothTimeFormsAndNothingElse) {
  using namespace std::chrono;
  // A fixed noon on 2026-06-01, in UTC as `system_clock` counts it. The cases are placed around
  // this instant, so they give the same result on any day.
  const system_clock::time_point now = sys_days(year(2026) / 6 / 1) + hours(12);
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> review_after;
    const char* state;
  };
  // A memory is due once its time is not later than `now`. 13:30 at +02:00 is 11:30 UTC and so
  // already due, while half a second past noon is not. Text in neither form, or a date that does
  // not exist such as 30 February, leaves the memory "active" instead of raising an error.
  const Case cases[] = {
      {std::nullopt, "active"},
      {"2000-01-01 00:00:00", "needs_review"},
      {"2027-06-01 12:00:00", "active"},
      {"2999-01-01 00:00:00", "active"},  // past where nanoseconds from 1970 run out
      {"  2000-01-01 00:00:00\n", "needs_review"},
      {"2026-06-01 12:00:00", "needs_review"},  // equality counts as due
      {"2026-06-01T12:00:00.5Z", "active"},     // fractions decide within the second
      {"2026-06-01T11:59:59.999Z", "needs_review"},
      {"2026-06-01t13:30:00+02:00", "needs_review"},
      {"2026-06-01 12:00:01Z", "active"},
      {"2000-01-01T00:00:00.123", "active"},  // no offset: neither form
      {"2000-01-01", "active"},
      {"soon", "active"},
      {"2000-02-30 00:00:00", "active"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(observation_state(none, c.review_after, now), c.state) << c.review_after.value_or("-");
  // Deletion is decided first: a deleted memory is reported as such even though its review time
  // has long passed.
  EXPECT_EQ(observation_state("2026-01-01 00:00:00", "2000-01-01 00:00:00", now), "deleted");
}

TEST(McpOutputState, CutsTimesToTheMinuteOnlyAtACharacter) {
  // The first 16 bytes reach from the year to the minute, so the seconds and a trailing Z are cut
  // off, while the separator, blank or T, is kept.
  EXPECT_EQ(minute_time("2025-03-04 09:15:33"), "2025-03-04 09:15");
  EXPECT_EQ(minute_time("2025-03-04T09:15:33Z"), "2025-03-04T09:15");
  EXPECT_EQ(minute_time("2025-03-04 09:15"), "2025-03-04 09:15");
  // Text that is no time at all is longer than 16 bytes too, but it comes back whole.
  EXPECT_EQ(minute_time("yesterday at noon, roughly"), "yesterday at noon, roughly");
  // Byte 16 inside a character: the text stays whole rather than cut in two.
  const std::string odd = "2025-03-04 09:1\xE2\x82\xAC";
  // The first 15 bytes are ASCII and the euro sign takes bytes 15 to 17, so a cut after 16 bytes
  // would keep only its first byte and leave invalid UTF-8.
  EXPECT_EQ(minute_time(odd), odd);
  EXPECT_EQ(minute_time(""), "");
}

}  // namespace output_test
}  // namespace velto::mcp::output

/*
 * Checks the store's records in their three forms: C++ values, JSON text and SQLite rows. The
 * plain tests build a record, write it with its `*_json` function and compare the whole text, then
 * feed text to the `*_from_json` readers and compare the record or the exact error. The fixture
 * tests further down open a store in a temporary directory, insert rows with SQL and pass the
 * result rows to the `*_from_row` mappers. The sample builders at the top are shared by both
 * halves, so a literal changed there has to change in the expected JSON and in the SQL inserts
 * too.
 */
#include "store/records.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "search/store_open.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace velto::store;
using nlohmann::ordered_json;
using velto::util::json_text;

namespace records_test {

// Sets only the members that the JSON form writes for every observation and leaves the optional
// ones absent and `pinned` false. Tests compare it against literal text, so a new value here shows
// up there.
Observation bare_observation() {
  Observation o;
  o.id = 7;
  o.sync_id = "obs-00000000000000aa";
  o.session_id = "s1";
  o.type = "decision";
  o.title = "Use WAL";
  o.content = "Because readers";
  o.scope = "project";
  o.revision_count = 1;
  o.duplicate_count = 1;
  o.created_at = "2026-01-02 03:04:05";
  o.updated_at = "2026-01-02 03:04:06";
  return o;
}

// Adds a value for each optional member, so its JSON form has all 20 members. The array test
// relies on that count, and the row test inserts the same values by SQL and expects an equal
// record.
Observation full_observation() {
  Observation o = bare_observation();
  o.tool_name = "mcp";
  o.project = "billing";
  o.topic_key = "arch/wal";
  o.last_seen_at = "2026-01-03 00:00:00";
  o.review_after = "2026-07-03 00:00:00";
  o.prompt_sync_id = "prompt-1";
  o.directory = "/repo";
  o.pinned = true;
  o.deleted_at = "2026-02-01 00:00:00";
  return o;
}

// Leaves `evidence`, `marked_by_model` and `session_id` unset, so tests that need each member
// present must fill those in first. The confidence is a whole number on purpose of the text check:
// it has to print as `1.0`, not `1`.
Relation judged_relation() {
  Relation r;
  r.id = 3;
  r.sync_id = "rel-0000000000000001";
  r.source_id = "obs-a";
  r.target_id = "obs-b";
  r.relation = "supersedes";
  r.reason = "newer";
  r.confidence = 1.0;
  r.judgment_status = "judged";
  r.marked_by_actor = "velto";
  r.marked_by_kind = "system";
  r.created_at = "2026-01-01 00:00:00";
  r.updated_at = "2026-01-01 00:00:01";
  return r;
}

// A depth of 3 gives `[[[]]]`. The brackets balance at any depth, so when such a text is refused
// the nesting limit is the only cause.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Records, ObservationMemberOrderAndOmissions) {
  // Comparing the complete text fixes the member order as well as the values; `ordered_json` keeps
  // members in the order they were added. Absent optionals and a false `pinned` leave no trace,
  // not even a null.
  EXPECT_EQ(json_text(observation_json(bare_observation())),
            R"({"id":7,"sync_id":"obs-00000000000000aa","session_id":"s1","type":"decision","title":"Use WAL",)"
            R"("content":"Because readers","scope":"project","revision_count":1,"duplicate_count":1,)"
            R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})");
  // Optional members appear in their fixed places among the required ones, for example `tool_name`
  // between `content` and `scope`, rather than being appended at the end.
  EXPECT_EQ(
      json_text(observation_json(full_observation())),
      R"({"id":7,"sync_id":"obs-00000000000000aa","session_id":"s1","type":"decision","title":"Use WAL",)"
      R"("content":"Because readers","tool_name":"mcp","project":"billing","scope":"project",)"
      R"("topic_key":"arch/wal","revision_count":1,"duplicate_count":1,"last_seen_at":"2026-01-03 00:00:00",)"
      R"("review_after":"2026-07-03 00:00:00","prompt_sync_id":"prompt-1","directory":"/repo","pinned":true,)"
      R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06","deleted_at":"2026-02-01 00:00:00"})");
  // An empty sync id is still written; an empty present text is not absent.
  Observation o = bare_observation();
  o.sync_id.clear();
  o.project = "";
  ordered_json j = observation_json(o);
  EXPECT_EQ(j["sync_id"], "");
  // The presence check comes before the lookup because `[]` on a non-const JSON object adds a
  // missing key with a null value, after which `contains` would be true regardless.
  ASSERT_TRUE(j.contains("project"));
  EXPECT_EQ(j["project"], "");
  EXPECT_FALSE(j.contains("pinned"));
}

TEST(Records, SessionPromptRelationDeferredAndTimelineForms) {
  // The last two initialisers are `ended_at` and `summary`. While both are absent the text stops
  // after `started_at`; once set they follow it in that order.
  Session s{"s1", "billing", "/repo", "2026-01-01 00:00:00", std::nullopt, std::nullopt};
  EXPECT_EQ(json_text(session_json(s)),
            R"({"id":"s1","project":"billing","directory":"/repo","started_at":"2026-01-01 00:00:00"})");
  s.ended_at = "2026-01-01 01:00:00";
  s.summary = "done";
  EXPECT_EQ(json_text(session_json(s)),
            R"({"id":"s1","project":"billing","directory":"/repo","started_at":"2026-01-01 00:00:00",)"
            R"("ended_at":"2026-01-01 01:00:00","summary":"done"})");

  // A prompt's `project` is plain text, not an optional, so the empty value is still written as
  // `""`.
  Prompt p{4, "prompt-4", "s1", "why?", "", "2026-01-01 00:00:00"};
  EXPECT_EQ(
      json_text(prompt_json(p)),
      R"({"id":4,"sync_id":"prompt-4","session_id":"s1","content":"why?","project":"","created_at":"2026-01-01 00:00:00"})");

  Relation r = judged_relation();
  EXPECT_EQ(
      json_text(relations_json(std::span<const Relation>(&r, 1))),
      R"([{"id":3,"sync_id":"rel-0000000000000001","source_id":"obs-a","target_id":"obs-b","relation":"supersedes",)"
      R"("reason":"newer","confidence":1.0,"judgment_status":"judged","marked_by_actor":"velto",)"
      R"("marked_by_kind":"system","created_at":"2026-01-01 00:00:00","updated_at":"2026-01-01 00:00:01"}])");
  // Pairs a confidence with the exact JSON text expected for it.
  struct Conf {
    std::optional<double> value;
    std::string written;
  };
  // Finite values keep a decimal point, so 0.0 gives `0.0`. JSON has no spelling for NaN or
  // infinity, and both come out as null instead of making the writer fail.
  const Conf confs[] = {{0.85, "0.85"},
                        {0.0, "0.0"},
                        {std::numeric_limits<double>::quiet_NaN(), "null"},
                        {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : confs) {
    r.confidence = c.value;
    EXPECT_EQ(json_text(relation_json(r)["confidence"]), c.written);
  }
  // An absent confidence drops the member altogether, which keeps it distinct from the null
  // written for NaN.
  r.confidence.reset();
  EXPECT_FALSE(relation_json(r).contains("confidence"));

  // The payload is carried as text: it appears as an escaped JSON string, `"{\"a\":1}"`, and not
  // as a nested object. That way a payload that is not valid JSON can be written just as well.
  DeferredMutation d{"rel-1",      "relation",   R"({"a":1})",         true, "deferred", 2,
                     std::nullopt, std::nullopt, "2026-01-01 00:00:00"};
  EXPECT_EQ(json_text(deferred_mutation_json(d)),
            R"({"sync_id":"rel-1","entity":"relation","payload":"{\"a\":1}","payload_valid":true,)"
            R"("apply_status":"deferred","retry_count":2,"first_seen_at":"2026-01-01 00:00:00"})");
  // The payload stays `{"a":1}` while the flag turns false, and the output says false. The writer
  // reports the stored flag and does not judge the payload again.
  d.payload_valid = false;
  d.last_error = "memory missing";
  d.last_attempted_at = "2026-01-02 00:00:00";
  EXPECT_EQ(json_text(deferred_mutation_json(d)),
            R"({"sync_id":"rel-1","entity":"relation","payload":"{\"a\":1}","payload_valid":false,)"
            R"("apply_status":"deferred","retry_count":2,"last_error":"memory missing",)"
            R"("last_attempted_at":"2026-01-02 00:00:00","first_seen_at":"2026-01-01 00:00:00"})");

  // Unlike `pinned`, a false `is_focus` is written out. The times `a` and `b` pass through
  // unchanged, so this writer doesn't check their format.
  TimelineEntry t;
  t.id = 1;
  t.sync_id = "obs-1";
  t.session_id = "s1";
  t.type = "bugfix";
  t.title = "t";
  t.content = "c";
  t.scope = "project";
  t.revision_count = 1;
  t.duplicate_count = 1;
  t.created_at = "a";
  t.updated_at = "b";
  EXPECT_EQ(
      json_text(timeline_entries_json(std::span<const TimelineEntry>(&t, 1))),
      R"([{"id":1,"sync_id":"obs-1","session_id":"s1","type":"bugfix","title":"t","content":"c","scope":"project",)"
      R"("revision_count":1,"duplicate_count":1,"created_at":"a","updated_at":"b","is_focus":false}])");
}

TEST(Records, WritingNeverFailsOnInvalidUtf8) {
  Observation o = bare_observation();
  // 0xFF can never occur in UTF-8, and 0xC3 below opens a two-byte sequence that the end of the
  // text cuts short. Each is replaced by U+FFFD, the bytes EF BF BD, both in a required and in an
  // optional member.
  o.title = "bad\xFF";
  o.directory = std::string("/r\xC3");
  ordered_json j = observation_json(o);
  EXPECT_EQ(j["title"], "bad\xEF\xBF\xBD");
  EXPECT_EQ(j["directory"], "/r\xEF\xBF\xBD");
  // With its default settings `dump` throws on invalid UTF-8, so the replacement must already have
  // happened while the JSON value was being built.
  EXPECT_NO_THROW(j.dump());
}

TEST(Records, RoundTripsKeepPresentEmptyTexts) {
  Observation o = full_observation();
  // An optional text that is present but empty has to come back present. A reader or writer that
  // treated empty as absent would break the equality below.
  o.tool_name = "";
  o.topic_key = "";
  // Mixes a two-byte character with a quote, a newline, a tab and the control byte 0x01, which
  // JSON allows in a string only in escaped form.
  o.title = "caf\xC3\xA9 \"quoted\"\n\ttab \x01";
  auto back = observation_from_json(json_text(observation_json(o), 2));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, o);
  Observation bare = bare_observation();
  EXPECT_EQ(*observation_from_json(json_text(observation_json(bare))), bare);

  // Here `ended_at` and `summary` are present and empty, which is a different record from one
  // where they are absent.
  Session s{"s1", "", "", "2026-01-01 00:00:00", "", ""};
  EXPECT_EQ(*session_from_json(json_text(session_json(s))), s);
  Prompt p{4, "", "s1", "", "", "x"};
  EXPECT_EQ(*prompt_from_json(json_text(prompt_json(p))), p);
  Relation r = judged_relation();
  r.evidence = "";
  // 0.85 has no exact binary form, so equality after the round trip requires the text to carry
  // enough digits to restore the same double.
  r.confidence = 0.85;
  EXPECT_EQ(*relation_from_json(json_text(relation_json(r))), r);
}

TEST(Records, ReadersApplyDefaults) {
  // Three lenient cases in one text: `pinned` is missing and becomes false, `tool_name` is null
  // and becomes absent, and an unknown member is skipped together with its nested value.
  auto o = observation_from_json(
      R"({"id":1,"sync_id":"x","session_id":"s","type":"t","title":"a","content":"b","scope":"project",)"
      R"("revision_count":2,"duplicate_count":3,"created_at":"c","updated_at":"u","tool_name":null,"unknown":[{"z":1}]})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->pinned);
  EXPECT_FALSE(o->tool_name.has_value());
  EXPECT_EQ(o->revision_count, 2);

  auto p = prompt_from_json(R"({"id":1,"sync_id":"p","session_id":"s","content":"c","created_at":"t"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->project, "");

  // `id` is missing and reads as 0, and the integer `1` is accepted for the floating-point
  // confidence. The reasons and the marking members are missing too, without causing an error.
  auto r = relation_from_json(
      R"({"sync_id":"r","source_id":"a","target_id":"b","relation":"pending","judgment_status":"pending",)"
      R"("created_at":"c","updated_at":"u","confidence":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(r->confidence, 1.0);

  auto s = session_from_json(R"({"id":"s","project":"p","directory":"d","started_at":"t","summary":null})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->summary.has_value());
}

TEST(Records, ReadErrorsNameTheMemberOrThePosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"id":"s","project":"p","directory":"d"})", "missing field `started_at` at line 1 column 40"},
      {R"({"id":"s","id":"t","project":"p","directory":"d","started_at":"x"})",
       "duplicate field `id` at line 1 column 14"},
      {R"({"id":1,"project":"p","directory":"d","started_at":"x"})",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"s","project":null,"directory":"d","started_at":"x"})",
       "invalid type: null, expected a string at line 1 column 24"},
      {R"({"id":"s",)", "EOF while parsing a value at line 1 column 10"},
      {"[\"s\",\"p\",\"d\",\"x\"]", "invalid length 4, expected struct Session with 6 elements at line 1 column 17"},
      {"[\"s\",\"p\",\n 7]", "invalid type: integer `7`, expected a string at line 2 column 2"},
      {"null", "invalid type: null, expected struct Session at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto s = session_from_json(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
  // The other members are missing as well, yet the wrong type is reported: values are checked as
  // they are read, missing fields only when the object ends. `reason` is the message without its
  // position.
  auto pinned = observation_from_json(R"({"pinned":1})");
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().reason, "invalid type: integer `1`, expected a boolean");
  auto conf = relation_from_json(R"({"confidence":"0.5"})");
  EXPECT_EQ(conf.error().reason, "invalid type: string \"0.5\", expected f64");
  // An empty relation is reported as lacking `sync_id` and not `id`, because `id` has a default
  // and `sync_id` is the first member without one.
  auto missing = relation_from_json("{}");
  EXPECT_EQ(missing.error().reason, "missing field `sync_id`");
}

// A written record's values in field order, cut to `given` elements; past the end,
// extra strings follow.
std::string values_array(const ordered_json& written, std::size_t given) {
  // Element order follows the members of `written`, so it is the writer's order that is being
  // tested against the reader's. For a six-member session, a length of 2 gives its first two
  // values, and a length of 7 gives all six plus one `"extra"`.
  ordered_json out = ordered_json::array();
  for (const auto& [key, value] : written.items()) {
    if (out.size() == given) break;
    out.push_back(value);
  }
  while (out.size() < given) out.push_back("extra");
  return json_text(out);
}

// For each length short of the full record, the position the length error names.
template <class R>
void expect_array_form(const R& full, const ordered_json& written, std::string_view what,
                       const std::vector<std::size_t>& missing_at,
                       std::expected<R, velto::util::JsonError> (*read)(std::string_view)) {
  // The table has one entry per shorter length, from 0 up to one less than the full record, so its
  // size is also the number of fields. The check on the next line therefore requires a record with
  // each optional member set, as otherwise the writer would leave some out.
  const std::size_t count = missing_at.size();
  ASSERT_EQ(written.size(), count) << what;
  for (std::size_t given = 0; given < count; ++given) {
    // Each cut-off array has to be refused. The number in the message is the index of the first
    // field that could not be filled, which may be larger than the number of elements given.
    auto r = read(values_array(written, given));
    ASSERT_FALSE(r) << what << " with " << given;
    EXPECT_EQ(r.error().reason, "invalid length " + std::to_string(missing_at[given]) + ", expected " +
                                    std::string(what) + " with " + std::to_string(count) + " elements")
        << given;
  }
  auto all = read(values_array(written, count));
  ASSERT_TRUE(all) << what << ": " << all.error().message();
  EXPECT_EQ(*all, full);
  // One element too many is a different error from one too few: the reader stops after its last
  // field and objects to what follows.
  auto more = read(values_array(written, count + 1));
  ASSERT_FALSE(more) << what;
  EXPECT_EQ(more.error().reason, "trailing characters");
}

TEST(Records, ArrayFormReadsInFieldOrderAndEndsOnlyWhereADefaultAllows) {
  Observation o = full_observation();
  // Fields are numbered from 0, with `directory` at 15, `pinned` at 16 and `created_at` at 17. An
  // array of 15 elements ends before `directory`; that field and `pinned` fall back to defaults,
  // so the first one really lacking is 17. Lengths 16 and 17 also name 17. Other optional texts
  // have no such default in array form: 14 elements fail at 14, `prompt_sync_id`.
  expect_array_form(o, observation_json(o), "struct Observation",
                    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 17, 17, 18, 19}, &observation_from_json);
  Session s{"s1", "billing", "/repo", "2026-01-01 00:00:00", "2026-01-01 01:00:00", "done"};
  expect_array_form(s, session_json(s), "struct Session", {0, 1, 2, 3, 4, 5}, &session_from_json);
  // `project`, index 4, has a default, so four elements already fail at 5, `created_at`.
  Prompt p{4, "prompt-1", "s1", "fix it", "billing", "2026-01-01 00:00:00"};
  expect_array_form(p, prompt_json(p), "struct Prompt", {0, 1, 2, 3, 5, 5}, &prompt_from_json);
  Relation r = judged_relation();
  // These three are absent from the sample and must be filled to reach the 15 members that the
  // table describes. Its first entry is 1 rather than 0 because `id` may be left out.
  r.evidence = "log";
  r.marked_by_model = "m";
  r.session_id = "s1";
  expect_array_form(r, relation_json(r), "struct Relation", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                    &relation_from_json);

  // Optional members are null in place, never left out; an element has no name.
  Observation bare = bare_observation();
  auto nulls = observation_from_json(
      R"([7,"obs-00000000000000aa","s1","decision","Use WAL","Because readers",null,null,"project",null,1,1,)"
      R"(null,null,null,null,false,"2026-01-02 03:04:05","2026-01-02 03:04:06",null])");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(*nulls, bare);
  // Same shape as above, but with null at index 16. `pinned` is a plain boolean, so null is
  // refused there although its neighbours accept it.
  auto pinned_null = observation_from_json(
      R"([7,"x","s1","d","t","c",null,null,"project",null,1,1,null,null,null,null,null,"a","b",null])");
  EXPECT_EQ(pinned_null.error().reason, "invalid type: null, expected a boolean");
  // All 15 elements are present, and the comma goes in just before the closing bracket. The reader
  // must call this a trailing comma and not a surplus element.
  std::string with_comma = values_array(relation_json(r), 15);
  with_comma.insert(with_comma.size() - 1, ",");
  EXPECT_EQ(relation_from_json(with_comma).error().reason, "trailing comma");
}

TEST(Records, DeferredPayloadValidity) {
  struct Case {
    std::string payload;
    bool valid;
  };
  // A payload is valid when it is exactly one JSON value of any kind with optional whitespace
  // around it. Duplicate keys pass here, though the record readers refuse them. Nesting is
  // accepted up to 127 levels and refused at 128.
  const Case cases[] = {
      {"{}", true},
      {" \t\n[1, {\"a\": null}]\r\n ", true},
      {"\"text\"", true},
      {"{\"a\":1,\"a\":2}", true},
      {"{", false},
      {"{} x", false},
      {"", false},
      {"   ", false},
      {nested_arrays(127), true},
      {nested_arrays(128), false},
  };
  // The failure message shows only the first 20 characters, since the nested payloads run to more
  // than 250.
  for (const auto& c : cases) EXPECT_EQ(deferred_payload_valid(c.payload), c.valid) << c.payload.substr(0, 20);
}

TEST(Records, CountsText) {
  // Four different numbers are used so that two swapped fields would change the text.
  EXPECT_EQ(counts_text({3, 120, 45, 2}), "Counts { sessions: 3, observations: 120, prompts: 45, relations: 2 }");
}

// ---- row mappers, over a real store ----

class RecordRows : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts with a new database file of its own and rows never
  // carry over.
  void SetUp() override {
    StoreOptions o;
    o.database_path = dir_ / "velto.db";
    auto s = velto::search::open_store(std::move(o));
    ASSERT_TRUE(s) << s.error().debug();
    store_.emplace(std::move(*s));
    // The observations and prompts inserted by these tests name `s1` as their session, and the
    // session mapper test reads this very row back.
    exec(
        "INSERT INTO sessions (id, project, directory, started_at) VALUES ('s1', 'billing', '/repo', '2026-01-01 00:00:00')");
  }

  // Takes the store for the length of one call and gives it up on return. A failed `ASSERT` leaves
  // only this helper, not the test that called it.
  void exec(std::string_view sql) {
    auto use = store_->use();
    auto r = use.db().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  template <class F>
  auto one(std::string_view sql, F&& map) {
    // The result has two layers: an error if the query or the mapping failed, and inside it an
    // optional that is empty when no row matched. Callers therefore write `**row` to reach the
    // record.
    auto use = store_->use();
    auto row = query_row(use.db(), sql, {}, std::forward<F>(map));
    // Only a missing row counts as a failure here. An error is handed back untouched, because
    // several tests expect the mapping to fail and inspect the message.
    EXPECT_TRUE(!row || row->has_value()) << "no row for " << sql;
    return row;
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file. Keep this order.
  velto::testing::TempDir dir_;
  std::optional<Store> store_;
};

std::string select_from(std::string_view columns, std::string_view rest) {
  return std::string("SELECT ") + std::string(columns) + " " + std::string(rest);
}

TEST_F(RecordRows, ObservationThroughItsSelectList) {
  // Holds the values of `full_observation`, except that `pinned` is stored as 2 to show that a
  // non-zero flag other than 1 counts as true.
  exec(R"(INSERT INTO observations (id, sync_id, session_id, type, title, content, tool_name, project, scope, topic_key,
            revision_count, duplicate_count, last_seen_at, review_after, prompt_sync_id, directory, pinned,
            created_at, updated_at, deleted_at)
          VALUES (7, 'obs-00000000000000aa', 's1', 'decision', 'Use WAL', 'Because readers', 'mcp', 'billing', 'project',
            'arch/wal', 1, 1, '2026-01-03 00:00:00', '2026-07-03 00:00:00', 'prompt-1', '/repo', 2,
            '2026-01-02 03:04:05', '2026-01-02 03:04:06', '2026-02-01 00:00:00'))");
  auto full = one(select_from(OBSERVATION_COLUMNS, "FROM observations WHERE id = 7"), observation_from_row);
  ASSERT_TRUE(full) << full.error().debug();
  EXPECT_EQ(**full, full_observation());  // pinned 2 reads as true
  EXPECT_EQ(*observation_from_json(json_text(observation_json(**full))), **full);

  // `sync_id` is NULL and the two counts are left to the table's defaults, which the expected text
  // below shows as 1.
  exec(
      R"(INSERT INTO observations (id, sync_id, session_id, type, title, content, scope, pinned, created_at, updated_at)
          VALUES (8, NULL, 's1', 'decision', '', '', 'project', 0, 'c', 'u'))");
  // This column list is meant for a query that names the table `o`, hence the alias in the rest of
  // the statement.
  auto bare = one(select_from(kObservationColumnsOfO, "FROM observations o WHERE o.id = 8"), observation_from_row);
  ASSERT_TRUE(bare) << bare.error().debug();
  EXPECT_EQ((*bare)->sync_id, "");
  EXPECT_FALSE((*bare)->pinned);
  EXPECT_FALSE((*bare)->tool_name.has_value());
  EXPECT_EQ(json_text(observation_json(**bare)),
            R"({"id":8,"sync_id":"","session_id":"s1","type":"decision","title":"","content":"","scope":"project",)"
            R"("revision_count":1,"duplicate_count":1,"created_at":"c","updated_at":"u"})");
}

TEST_F(RecordRows, BrokenRowsFailTheMapping) {
  exec(R"(INSERT INTO observations (id, sync_id, session_id, type, title, content, created_at, updated_at)
          VALUES (9, 'obs-9', 's1', 'decision', 't', 'c', 'c', 'u'))");
  struct Case {
    std::string sql;
    std::string message;
  };
  // Each statement spoils one column. `'many'` stays text in a numeric column because SQLite
  // converts only texts that look like numbers. Column positions in the messages count from 0 in
  // the select list.
  const Case cases[] = {
      {"UPDATE observations SET revision_count = 'many' WHERE id = 9",
       "column 10 (revision_count) holds TEXT, not integer"},
      // The stem triggers refuse invalid UTF-8 in the title and body, so use a column they don't read.
      {"UPDATE observations SET created_at = CAST(x'FF' AS TEXT) WHERE id = 9",
       "column 17 (created_at) holds TEXT that is not valid UTF-8"},
      {"UPDATE observations SET tool_name = x'00' WHERE id = 9", "column 6 (tool_name) holds BLOB, not optional text"},
  };
  for (const auto& c : cases) {
    // Restores all three columns touched by the cases. Without it the damage from one case would
    // remain, and the next message might name the wrong column.
    exec(
        "UPDATE observations SET revision_count = 1, created_at = '2026-01-01 00:00:00', tool_name = NULL WHERE id = 9");
    exec(c.sql);
    auto o = one(select_from(OBSERVATION_COLUMNS, "FROM observations WHERE id = 9"), observation_from_row);
    ASSERT_FALSE(o) << c.sql;
    // Looks for a part of the message, since the full text carries a prefix before the column
    // details.
    EXPECT_NE(o.error().message().find(c.message), std::string::npos) << o.error().message();
  }
  // The timeline query selects sync_id without ifnull: a NULL there fails, never yields a string from nothing.
  exec("UPDATE observations SET revision_count = 1, title = 't', tool_name = NULL, sync_id = NULL WHERE id = 9");
  auto t =
      one("SELECT id, sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, revision_count, "
          "duplicate_count, last_seen_at, created_at, updated_at, deleted_at FROM observations WHERE id = 9",
          timeline_entry_from_row);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("NULL"), std::string::npos) << t.error().message();
  // A result that lacks the other columns is an error as well; the mapper does not fill in
  // defaults for them.
  auto missing = one("SELECT id FROM observations WHERE id = 9", observation_from_row);
  ASSERT_FALSE(missing);
}

TEST_F(RecordRows, TimelinePromptSessionAndVersion) {
  exec(R"(INSERT INTO observations (id, sync_id, session_id, type, title, content, created_at, updated_at)
          VALUES (9, 'obs-9', 's1', 'bugfix', 't', 'c', 'c', 'u'))");
  auto t =
      one("SELECT id, sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, revision_count, "
          "duplicate_count, last_seen_at, created_at, updated_at, deleted_at FROM observations WHERE id = 9",
          timeline_entry_from_row);
  ASSERT_TRUE(t) << t.error().debug();
  // The query has no column for the focus mark, so the mapper leaves it false.
  EXPECT_FALSE((*t)->is_focus);
  EXPECT_EQ((*t)->sync_id, "obs-9");

  exec(
      "INSERT INTO prompts (id, sync_id, session_id, content, project, created_at) VALUES (4, NULL, 's1', 'why?', NULL, 'x')");
  auto p = one(select_from(PROMPT_COLUMNS, "FROM prompts WHERE id = 4"), prompt_from_row);
  ASSERT_TRUE(p) << p.error().debug();
  // NULL in `sync_id` and `project` both read as empty text. The extra parentheses keep the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(**p, (Prompt{4, "", "s1", "why?", "", "x"}));
  EXPECT_EQ(json_text(prompt_json(**p)),
            R"({"id":4,"sync_id":"","session_id":"s1","content":"why?","project":"","created_at":"x"})");

  auto s = one(select_from(kSessionColumns, "FROM sessions WHERE id = 's1'"), session_from_row);
  ASSERT_TRUE(s) << s.error().debug();
  EXPECT_EQ(**s, (Session{"s1", "billing", "/repo", "2026-01-01 00:00:00", std::nullopt, std::nullopt}));

  // A mapper sees only a result row, so literals with the right column names are enough and no
  // version has to be stored.
  auto v = one("SELECT 2 AS revision, 'old' AS title, '' AS content, 'r' AS replaced_at", observation_version_from_row);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, (ObservationVersion{2, "old", "", "r"}));
}

TEST_F(RecordRows, RelationConfidenceStorageClasses) {
  // The confidence is given as the integer 1 and has to reach the record as 1.0 and the JSON as
  // `1.0`. The NULL source becomes empty text.
  exec(R"(INSERT INTO memory_relations (id, sync_id, source_id, target_id, relation, confidence, judgment_status,
            created_at, updated_at) VALUES (1, 'rel-1', NULL, 'obs-b', 'related', 1, 'judged', 'c', 'u'))");
  const std::string sql = select_from(RELATION_COLUMNS, "FROM memory_relations WHERE id = 1");
  auto r = one(sql, relation_from_row);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ((*r)->source_id, "");
  EXPECT_EQ((*r)->confidence, 1.0);
  EXPECT_EQ(json_text(relation_json(**r)["confidence"]), "1.0");
  EXPECT_EQ(*relation_from_json(json_text(relation_json(**r))), **r);

  exec("UPDATE memory_relations SET confidence = NULL WHERE id = 1");
  EXPECT_FALSE(relation_json(**one(sql, relation_from_row)).contains("confidence"));
  // Text in the confidence column fails the mapping, while the NULL before it simply meant that
  // there is no confidence.
  exec("UPDATE memory_relations SET confidence = 'high' WHERE id = 1");
  EXPECT_FALSE(one(sql, relation_from_row));
}

TEST_F(RecordRows, DeferredMutationsAlwaysMap) {
  struct Case {
    std::string payload;
    bool valid;
  };
  const Case cases[] = {{"{}", true},
                        {" [1] ", true},
                        {"{", false},
                        {"{} x", false},
                        {"", false},
                        {nested_arrays(127), true},
                        {nested_arrays(128), false}};
  for (const auto& c : cases) {
    // The query below has no WHERE clause, so the table may hold only the row of the current case.
    exec("DELETE FROM sync_deferred_mutations");
    {
      // The inner block ends this use of the store before `one` takes its own. The payload is
      // bound as a parameter, which spares it any SQL quoting.
      auto use = store_->use();
      ASSERT_TRUE(execute(use.db(),
                          "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, retry_count, first_seen_at) "
                          "VALUES ('rel-1', 'relation', ?1, 2, 'f')",
                          {c.payload}));
    }
    auto d =
        one("SELECT sync_id, entity, payload, apply_status, retry_count, last_error, last_attempted_at, first_seen_at "
            "FROM sync_deferred_mutations",
            deferred_mutation_from_row);
    // A broken payload is no mapping error: the row still maps, the payload is kept byte for byte
    // and only `payload_valid` tells the difference. The status was not inserted, so `deferred`
    // comes from the table's default.
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ((*d)->payload, c.payload);
    EXPECT_EQ((*d)->payload_valid, c.valid) << c.payload.substr(0, 10);
    EXPECT_EQ((*d)->apply_status, "deferred");
    EXPECT_FALSE((*d)->last_error.has_value());
  }
}

TEST_F(RecordRows, ListingAndPairRowsByPosition) {
  // The literals have no column aliases, so this mapper has to take its ten values by position.
  auto item = one("SELECT 3, 'rel-3', 'pending', 'pending', '', '', 'obs-b', 'B', 'c', 'u'", relation_listing_from_row);
  ASSERT_TRUE(item) << item.error().debug();
  EXPECT_EQ(**item, (RelationListItem{3, "rel-3", "pending", "pending", "", "", "obs-b", "B", "c", "u"}));

  // Reads two memories out of one row of eight columns, four for each side, starting at positions
  // 0 and 4. An error on either side fails the whole row.
  auto pair_sides =
      [](const Row& row) -> std::expected<std::pair<std::optional<PairMemory>, std::optional<PairMemory>>, StoreError> {
    auto a = pair_memory_from_row(row, 0);
    if (!a) return std::unexpected(a.error());
    auto b = pair_memory_from_row(row, 4);
    if (!b) return std::unexpected(b.error());
    return std::pair(*a, *b);
  };
  // The first side has a NULL id, which makes that side absent even though its other three columns
  // hold values. On the second side the id is 5 and only the last column is NULL, so the memory
  // exists without that value.
  auto sides = one("SELECT NULL, 'decision', 'A', 'k', 5, 'bugfix', 'B', NULL", pair_sides);
  ASSERT_TRUE(sides) << sides.error().debug();
  EXPECT_FALSE((*sides)->first.has_value());
  EXPECT_EQ((*sides)->second, (PairMemory{5, "bugfix", "B", std::nullopt}));
  // Position past the end of the row.
  auto past = one("SELECT 1, 'a', 'b'", [](const Row& row) { return pair_memory_from_row(row, 0); });
  EXPECT_FALSE(past);
}

}  // namespace records_test

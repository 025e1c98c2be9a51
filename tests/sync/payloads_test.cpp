/*
 * Pins the JSON that sync writes for each kind of record and the rules by which it is read back.
 * Writers build a JSON value from a store record or from plain arguments, and json_text turns it
 * into text that is compared byte for byte, key order included. Readers take text and return a
 * payload or an error whose reason is compared word for word in many cases. Several tests feed a
 * writer's text to the matching reader, so a key renamed on one side only would show up. Absent
 * values are written differently from one record kind to another, so a writer's rule must not be
 * carried over to the next.
 */
#include "sync/payloads.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

using namespace velto::sync;
using velto::store::Observation;
using velto::store::Prompt;
using velto::store::Session;
using velto::util::json_text;

namespace payloads_test {

// Builds a value nested to the given depth by alternating arrays and objects around a 0. Depth 2
// gives [{"k":0}].
std::string deep_member(std::size_t depth) {
  std::string v;
  for (std::size_t i = 0; i < depth; ++i) v += (i % 2 ? "{\"k\":" : "[");
  v += "0";
  // Closes in reverse order. The test comes before the decrement, so the body sees depth - 1 down
  // to 0 and the unsigned counter stops there; depth 0 skips the loop.
  for (std::size_t i = depth; i-- > 0;) v += (i % 2 ? "}" : "]");
  return v;
}

// The reason of a failed read, or "" when it succeeded.
template <class R>
std::string failure(const std::expected<R, velto::util::JsonError>& r) {
  return r ? "" : r.error().reason;
}

TEST(SyncPayloads, ReadingRulesShared) {
  struct Case {
    std::string text;
    std::string session_failure;  // "" = read
  };
  // Missing members keep their defaults, unknown ones are skipped at any depth tried here, and
  // keys are case-sensitive, so "ID" with a number is merely unknown. Null is refused for id and
  // project but accepted for summary. An array is read by position and may be short, but not
  // longer than the 9 declared fields: the tenth element fails the read. A JSON string that itself
  // contains an object is not unpacked.
  const Case cases[] = {
      {"{}", ""},
      {" \n{}\r\n\t ", ""},
      {"[]", ""},
      {R"(["s1","p"])", ""},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {R"({"id":null})", "invalid type for field `id`: null, expected a string"},
      {R"({"project":null})", "invalid type for field `project`: null, expected a string"},
      {R"({"summary":null})", ""},
      {R"({"deleted":1})", "invalid type for field `deleted`: integer `1`, expected a boolean"},
      {R"({"deleted":"true"})", "invalid type for field `deleted`: string \"true\", expected a boolean"},
      {R"({"ID":1,"extra":)" + deep_member(500) + "}", ""},
      {"{} x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"("{\"id\":\"s\"}")", "invalid type: string \"{\\\"id\\\":\\\"s\\\"}\", expected struct SyncSessionPayload"},
      {"true", "invalid type: boolean `true`, expected struct SyncSessionPayload"},
      {R"(["a","b","c","d",null,null,false,null,false,"extra"])",
       "invalid length 10, expected struct SyncSessionPayload with at most 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_session_payload(c.text)), c.session_failure) << c.text;

  auto empty = read_session_payload("{}");
  EXPECT_EQ(*empty, SyncSessionPayload{});
  auto arr = read_session_payload(R"(["s1","p"])");
  EXPECT_EQ(arr->id, "s1");
  EXPECT_EQ(arr->project, "p");
  EXPECT_EQ(arr->directory, "");
}

TEST(SyncPayloads, FieldTypesPerRecord) {
  // null sync_id is refused everywhere; a null project means "no project" only where it is optional.
  EXPECT_NE(failure(read_observation_payload(R"({"sync_id":null})")), "");
  EXPECT_NE(failure(read_observation_version_payload(R"({"sync_id":null})")), "");
  EXPECT_NE(failure(read_prompt_payload(R"({"sync_id":null})")), "");
  EXPECT_NE(failure(read_project_rename_payload(R"({"sync_id":null})")), "");
  EXPECT_NE(failure(read_relation_payload(R"({"sync_id":null})")), "");
  EXPECT_FALSE(read_observation_payload(R"({"project":null})")->project.has_value());
  EXPECT_FALSE(read_prompt_payload(R"({"project":null})")->project.has_value());
  EXPECT_NE(failure(read_project_rename_payload(R"({"project":null})")), "");

  // Counts must be written as integers: 2.0 is refused although it is a whole number, while a
  // negative count is accepted as it stands.
  EXPECT_EQ(failure(read_observation_payload(R"({"revision_count":2.0})")),
            "invalid type for field `revision_count`: floating point `2.0`, expected i64");
  EXPECT_EQ(read_observation_payload(R"({"revision_count":-3})")->revision_count, -3);
  // This is one more than the largest signed 64-bit integer. It is reported as an invalid value
  // rather than an invalid type, and it must not wrap round to a negative count.
  EXPECT_EQ(failure(read_observation_payload(R"({"duplicate_count":9223372036854775808})")),
            "invalid value for field `duplicate_count`: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_observation_payload(R"({"duplicate_count":9223372036854775807})")->duplicate_count,
            std::numeric_limits<std::int64_t>::max());

  auto v = read_observation_version_payload(R"(["obs-1",3])");
  ASSERT_TRUE(v);
  // Only the first two positions were given, so the texts are empty and the optional project is
  // unset.
  EXPECT_EQ(*v, (SyncObservationVersionPayload{"obs-1", 3, "", "", "", std::nullopt}));
  EXPECT_EQ(failure(read_observation_version_payload(R"(["a",1,"t","c","r",null,"x"])")),
            "invalid length 7, expected struct SyncObservationVersionPayload with at most 6 elements");

  EXPECT_EQ(failure(read_project_rename_payload(R"({"sources":"old"})")),
            "invalid type for field `sources`: string \"old\", expected a sequence");
  // A wrong element is reported under the name of the list field, just like a list of the wrong
  // type.
  EXPECT_EQ(failure(read_project_rename_payload(R"({"sources":["a",1]})")),
            "invalid type for field `sources`: integer `1`, expected a string");
  EXPECT_TRUE(read_project_rename_payload(R"({"sources":[]})")->sources.empty());

  // Keys are exact: no second spelling for deleted, deleted_at and hard_delete.
  auto o = read_observation_payload(R"({"Deleted":true,"deleted_at":"  ","hard_delete":true})");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->deleted);
  EXPECT_EQ(o->deleted_at, "  ");
  EXPECT_TRUE(o->hard_delete);
  // Errors in the array form still name the field that the position stands for.
  EXPECT_EQ(failure(read_observation_payload("[1]")),
            "invalid type for field `sync_id`: integer `1`, expected a string");
}

TEST(SyncPayloads, RelationReader) {
  auto empty = read_relation_payload("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SyncRelationPayload{});
  // Unlike the counts, a confidence takes an integer or a floating-point number. A number in
  // quotes is still refused.
  EXPECT_EQ(read_relation_payload(R"({"confidence":1})")->confidence, 1.0);
  EXPECT_EQ(read_relation_payload(R"({"confidence":1.5})")->confidence, 1.5);
  EXPECT_FALSE(read_relation_payload(R"({"confidence":null})")->confidence.has_value());
  EXPECT_NE(failure(read_relation_payload(R"({"confidence":"0.5"})")), "");
  EXPECT_FALSE(read_relation_payload(R"({"reason":null})")->reason.has_value());
  EXPECT_NE(failure(read_relation_payload(R"({"relation":null})")), "");
  EXPECT_EQ(failure(read_relation_payload(R"({"sync_id":"r","sync_id":"r"})")), "duplicate field `sync_id`");
  auto nested = read_relation_payload(R"({"sync_id":"rel-1","x":[{"a":[1,{"b":null}]}]})");
  EXPECT_EQ(nested->sync_id, "rel-1");
  auto four = read_relation_payload(R"(["r","a","b","related"])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->relation, "related");
  EXPECT_EQ(four->judgment_status, "");
  // Holds 16 elements, one more than the payload has fields. The closing bracket is left off here
  // and added at the call.
  const std::string sixteen = R"(["r","a","b","c",null,null,null,"s",null,null,null,null,"p","c","u","extra")";
  EXPECT_EQ(failure(read_relation_payload(sixteen + "]")),
            "invalid length 16, expected struct SyncRelationPayload with at most 15 elements");
  EXPECT_EQ(failure(read_relation_payload("5")), "invalid type: integer `5`, expected struct SyncRelationPayload");
}

TEST(SyncPayloads, ObservationWriters) {
  Observation o;
  o.id = 12;
  o.sync_id = "obs-1";
  o.session_id = "s1";
  o.type = "bugfix";
  o.title = "Fix \xC3\xA9t\xC3\xA9";
  o.content = "body";
  o.scope = "project";
  o.revision_count = 2;
  o.duplicate_count = 1;
  // The pin is set but missing from the expected text below: the upsert payload does not carry it.
  o.pinned = true;
  o.created_at = "c";
  o.updated_at = "u";
  EXPECT_EQ(
      json_text(observation_upsert_payload(o)),
      "{\"id\":12,\"sync_id\":\"obs-1\",\"session_id\":\"s1\",\"type\":\"bugfix\",\"title\":\"Fix \xC3\xA9t\xC3\xA9\","
      "\"content\":\"body\",\"scope\":\"project\",\"revision_count\":2,\"duplicate_count\":1,"
      "\"created_at\":\"c\",\"updated_at\":\"u\"}");
  o.tool_name = "mcp";
  o.project = "billing";
  o.topic_key = "k";
  o.last_seen_at = "l";
  o.review_after = "r";
  o.prompt_sync_id = "p";
  o.directory = "/d";
  o.deleted_at = "x";
  // The optional keys appear at fixed places among the others, whatever order the fields were set
  // in: tool_name, for example, comes between content and scope.
  EXPECT_EQ(
      json_text(observation_upsert_payload(o)),
      "{\"id\":12,\"sync_id\":\"obs-1\",\"session_id\":\"s1\",\"type\":\"bugfix\",\"title\":\"Fix \xC3\xA9t\xC3\xA9\","
      "\"content\":\"body\",\"tool_name\":\"mcp\",\"project\":\"billing\",\"scope\":\"project\",\"topic_key\":\"k\","
      "\"revision_count\":2,\"duplicate_count\":1,\"last_seen_at\":\"l\",\"review_after\":\"r\","
      "\"prompt_sync_id\":\"p\",\"directory\":\"/d\",\"created_at\":\"c\",\"updated_at\":\"u\",\"deleted_at\":\"x\"}");
  // What the writer puts in, the reader takes back; id and review_after are not declared.
  auto back = read_observation_payload(json_text(observation_upsert_payload(o)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->title, o.title);
  EXPECT_EQ(back->directory, "/d");
  EXPECT_EQ(back->deleted_at, "x");

  // A deletion writes a missing project as an explicit null, whereas the upsert above drops the
  // key.
  EXPECT_EQ(
      json_text(observation_delete_payload("obs-1", "s1", std::nullopt, "2026-01-01 00:00:00", true)),
      R"({"sync_id":"obs-1","session_id":"s1","project":null,"deleted":true,"deleted_at":"2026-01-01 00:00:00","hard_delete":true})");
  std::string soft = json_text(observation_delete_payload("obs-1", "s1", "billing", "t", false));
  EXPECT_EQ(
      soft,
      R"({"sync_id":"obs-1","session_id":"s1","project":"billing","deleted":true,"deleted_at":"t","hard_delete":false})");
  // Deletions and upserts share one reader. A deletion carries no type or title, so these come
  // back empty and must not be taken for new values.
  auto del = read_observation_payload(soft);
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->deleted);
  EXPECT_EQ(del->deleted_at, "t");
  EXPECT_FALSE(del->hard_delete);
  EXPECT_EQ(del->type, "");
  EXPECT_EQ(del->title, "");

  SyncObservationVersionPayload v{"obs-1", 1, "old", "older body", "r", std::nullopt};
  EXPECT_EQ(json_text(observation_version_payload(v)),
            R"({"sync_id":"obs-1","revision":1,"title":"old","content":"older body","replaced_at":"r"})");
  v.project = "billing";
  EXPECT_EQ(*read_observation_version_payload(json_text(observation_version_payload(v))), v);
}

TEST(SyncPayloads, PromptSessionAndRenameWriters) {
  // The prompt's project is a plain string here, and an empty one is left out of the JSON. It
  // therefore reads back as unset rather than as "".
  Prompt p{5, "prompt-5", "s1", "how \"now\"?", "", "c"};
  std::string upsert = json_text(prompt_upsert_payload(p));
  EXPECT_EQ(upsert, R"({"id":5,"sync_id":"prompt-5","session_id":"s1","content":"how \"now\"?","created_at":"c"})");
  auto back = read_prompt_payload(upsert);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, p.content);
  EXPECT_FALSE(back->project.has_value());
  p.project = "billing";
  EXPECT_EQ(
      json_text(prompt_upsert_payload(p)),
      R"({"id":5,"sync_id":"prompt-5","session_id":"s1","content":"how \"now\"?","project":"billing","created_at":"c"})");
  EXPECT_EQ(
      json_text(prompt_delete_payload("prompt-5", "s1", "billing", "t")),
      R"({"sync_id":"prompt-5","session_id":"s1","project":"billing","deleted":true,"deleted_at":"t","hard_delete":true})");

  // A session differs from a prompt: its empty project is still written as "". Unset ended_at and
  // summary are left out, but a summary set to "" is kept.
  Session s{"s1", "", "/d", "st", std::nullopt, std::nullopt};
  EXPECT_EQ(json_text(session_upsert_payload(s)), R"({"id":"s1","project":"","directory":"/d","started_at":"st"})");
  s.ended_at = "e";
  s.summary = "";
  EXPECT_EQ(json_text(session_upsert_payload(s)),
            R"({"id":"s1","project":"","directory":"/d","started_at":"st","ended_at":"e","summary":""})");
  // A session deletion has no hard_delete key, unlike the prompt deletion above.
  EXPECT_EQ(json_text(session_delete_payload("s1", "billing", "t")),
            R"({"id":"s1","project":"billing","deleted":true,"deleted_at":"t"})");

  const std::vector<std::string> sources = {"zeta", "alpha", "zeta", "Beta"};
  std::string rename = json_text(project_rename_payload("rename-0123456789abcdef0123456789abcdef", sources, "billing"));
  // The writer sorts the sources and drops repeats, so the same set gives the same text. The order
  // is by byte: "Beta" comes before "alpha" because capitals have lower codes, and the second
  // "zeta" disappears.
  EXPECT_EQ(
      rename,
      R"({"sync_id":"rename-0123456789abcdef0123456789abcdef","sources":["Beta","alpha","zeta"],"project":"billing"})");
  EXPECT_EQ(read_project_rename_payload(rename)->sources, (std::vector<std::string>{"Beta", "alpha", "zeta"}));
}

TEST(SyncPayloads, RelationWriter) {
  velto::store::Relation r;
  r.sync_id = "rel-1";
  r.source_id = "obs-a";
  r.target_id = "obs-b";
  r.relation = "conflicts_with";
  r.reason = "they disagree";
  r.confidence = 1.0;
  r.judgment_status = "judged";
  r.marked_by_actor = "velto";
  r.marked_by_kind = "system";
  r.marked_by_model = "haiku";
  r.created_at = "c";
  r.updated_at = "u";
  SyncRelationPayload p = relation_payload_of(r, "billing");
  std::string text = json_text(relation_payload(p));
  // Relations write unset fields such as evidence and session_id as null instead of leaving them
  // out. A confidence of 1.0 keeps its decimal point.
  EXPECT_EQ(text, R"({"sync_id":"rel-1","source_id":"obs-a","target_id":"obs-b","relation":"conflicts_with",)"
                  R"("reason":"they disagree","evidence":null,"confidence":1.0,"judgment_status":"judged",)"
                  R"("marked_by_actor":"velto","marked_by_kind":"system","marked_by_model":"haiku","session_id":null,)"
                  R"("project":"billing","created_at":"c","updated_at":"u"})");
  auto back = read_relation_payload(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // JSON has no form for NaN, so it is written as null, the same as an unset confidence. It is set
  // only after the round-trip comparison, because NaN is not equal to itself.
  p.confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json_text(relation_payload(p)["confidence"]), "null");
  p.confidence.reset();
  EXPECT_EQ(json_text(relation_payload(p)["confidence"]), "null");
  p.confidence = 0.85;
  EXPECT_EQ(json_text(relation_payload(p)["confidence"]), "0.85");
}

TEST(SyncPayloads, WritersNeverFailOnInvalidUtf8) {
  Prompt p{1, "p", "s", "bad \xFF byte", "", "c"};
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, which is the three bytes EF BF
  // BD, and the text around it is kept.
  EXPECT_EQ(
      json_text(prompt_upsert_payload(p)),
      "{\"id\":1,\"sync_id\":\"p\",\"session_id\":\"s\",\"content\":\"bad \xEF\xBF\xBD byte\",\"created_at\":\"c\"}");
  // By default nlohmann's dump() throws on invalid UTF-8, so the bad byte must already be replaced
  // when the writer builds the value, not only when json_text prints it.
  EXPECT_NO_THROW(prompt_upsert_payload(p).dump());
}

TEST(SyncPayloads, NowIsTheStoreTimeForm) {
  std::string now = sync_time_now();
  ASSERT_EQ(now.size(), 19u);
  for (std::size_t i = 0; i < now.size(); ++i) {
    // Builds the expected shape by index, with '0' standing for any digit: dashes at 4 and 7, a
    // space at 10 and colons at 13 and 16. Only the form is checked, not the time itself.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0')
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    else
      EXPECT_EQ(now[i], want) << now;
  }
}

}  // namespace payloads_test

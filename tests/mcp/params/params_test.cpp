/*
 * Pins down how the text of a tool's arguments becomes a typed parameter record, and the exact
 * words a bad text is answered with. A table of cases runs through one parameterized test, where
 * the record is thrown away and just the message is compared. The tests after it therefore read
 * good texts again and look at the fields themselves: defaults, second names and number limits.
 * Another feeds a JSON value built in memory to the same rules, and the last compares a whole
 * generated schema as a string. No test prepares anything for another, so they can run alone or in
 * any order.
 */
#include "mcp/params/params.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "mcp/schema.hpp"
#include "util/utf8.hpp"

namespace velto::mcp::params {
namespace params_test {

using nlohmann::ordered_json;

// The reader's message for a text, or "" when it reads.
template <class R>
std::string problem(std::string_view text) {
  // R can't be deduced from the text, so the caller names the record. With R fixed, problem<R> is
  // a plain function of one string_view, which is what lets it sit in the case table.
  auto r = read_params_text<R>(text);
  // Success is folded into the empty string, so the table needs one expected column for both
  // outcomes. An error whose message was itself empty would look like a success here. The result
  // is a string by value and so outlives r.
  return r ? std::string() : r.error();
}

// One row of the table. The record type is hidden behind the read function, so rows for different
// records fit in a single list and share one test body.
struct ReaderCase {
  // Holds an instance of problem such as problem<PinParams>. The row must name the record its
  // message belongs to, as the same text can read differently elsewhere: id and observation_id
  // together are a duplicate for PinParams but two separate fields for ReviewParams.
  std::function<std::string(std::string_view)> read;
  // Borrowed, not copied: the rows are stored before the tests run, so this must point at
  // something that lasts, as the string literals in the table do. It is turned into a string_view
  // by its terminating zero, so a text with a zero byte inside would be cut short.
  const char* text;
  const char* message;  // "" when the text reads
};

// An empty fixture: it exists to tie the test body to the ReaderCase type and carries no state
// from row to row.
class McpParamsReader : public ::testing::TestWithParam<ReaderCase> {};

// Runs once for each row of the table. GoogleTest numbers the runs by position, so a row put in
// the middle shifts the number of those after it; add the input text to a search rather than
// relying on the number.
TEST_P(McpParamsReader, GivesTheFirstProblemExactly) {
  const ReaderCase& c = GetParam();
  // The left side is a std::string, so the characters are compared and not the pointers. The whole
  // message must match, down to backticks and the order of the accepted names. Printing the input
  // identifies the failing row, since ReaderCase has no printer of its own.
  EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

// The wording follows the value, not just the field. 18446744073709551615 is the largest u64 and
// reads; one more fits no integer, becomes a float and is an "invalid type". 9223372036854775808
// is still an integer but one above the i64 limit, so it is an "invalid value". Floats are printed
// from the parsed number: 1e2 is reported as 100.0. The list of names has three forms: none, two
// joined by "or", and "one of" for more. With several fields missing, the record's order decides:
// UpdateParams without id and expected_project reports id.
INSTANTIATE_TEST_SUITE_P(
    McpParams, McpParamsReader,
    ::testing::Values(
        // Second names, duplicates and their primary name.
        ReaderCase{problem<PinParams>, R"({"observation_id":3,"expected_project":"p"})", ""},
        ReaderCase{problem<PinParams>, R"({"id":3,"observation_id":4})", "duplicate field `id`"},
        ReaderCase{problem<TimelineParams>, R"({"id":3,"observation_id":4})", "duplicate field `observation_id`"},
        ReaderCase{problem<ContextParams>, R"({"byte_limit":8000,"max_bytes":9000})", "duplicate field `byte_limit`"},
        ReaderCase{problem<SessionStartParams>, R"({"id":"s1","session_id":"s1"})", "duplicate field `id`"},
        ReaderCase{problem<SessionEndParams>, R"({})", "missing field `id`"},
        ReaderCase{problem<TimelineParams>, R"({"before":1})", "missing field `observation_id`"},
        // A key repeated in the text keeps its last value and is no duplicate.
        ReaderCase{problem<PinParams>, R"({"id":"x","id":3,"expected_project":"p"})", ""},
        // Unknown keys name every accepted name, aliases in byte order.
        ReaderCase{problem<PinParams>, R"({"ID":3})",
                   "unknown field `ID`, expected one of `id`, `observation_id`, `expected_project`"},
        ReaderCase{problem<MergeProjectsParams>, R"({"from":"a","into":"b"})",
                   "unknown field `into`, expected `from` or `to`"},
        ReaderCase{problem<NoParams>, R"({"project":"x"})", "unknown field `project`, there are no fields"},
        ReaderCase{problem<NoParams>, R"({})", ""},
        ReaderCase{problem<SaveParams>, R"({"title":"t","content":"c","tags":[]})",
                   "unknown field `tags`, expected one of `session_id`, `title`, `content`, `observation`, `type`, "
                   "`tool_name`, `project`, `project_choice_reason`, `recovery_token`, `scope`, `topic_key`, "
                   "`capture_prompt`"},
        ReaderCase{problem<SessionSummaryParams>, R"({"content":"s","title":"t"})",
                   "unknown field `title`, expected one of `content`, `session_id`, `project`, "
                   "`project_choice_reason`, `recovery_token`"},
        ReaderCase{problem<ContextParams>, R"({"bytes":100})",
                   "unknown field `bytes`, expected one of `project`, `all_projects`, `scope`, `limit`, "
                   "`session_limit`, `prompt_limit`, `byte_limit`, `max_bytes`"},
        ReaderCase{problem<TimelineParams>, R"({"x":1})",
                   "unknown field `x`, expected one of `id`, `observation_id`, `before`, `after`, `project`"},
        ReaderCase{problem<UpdateParams>, R"({"x":1})",
                   "unknown field `x`, expected one of `id`, `observation_id`, `expected_project`, `type`, `title`, "
                   "`content`, `find`, `replace`, `project`, `scope`, `topic_key`"},
        ReaderCase{problem<SessionStartParams>, R"({"id":"s1","cwd":"/x"})",
                   "unknown field `cwd`, expected one of `id`, `session_id`, `project`, `directory`"},
        ReaderCase{problem<SavePromptParams>, R"({"content":"x","observation":"y"})",
                   "unknown field `observation`, expected one of `session_id`, `content`, `project`, "
                   "`project_choice_reason`, `recovery_token`"},
        ReaderCase{problem<CompareParams>, R"({"memory_id_a":1,"memory_id_b":2,"relation":"related","reason":"y"})",
                   "unknown field `reason`, expected one of `memory_id_a`, `memory_id_b`, `relation`, `confidence`, "
                   "`reasoning`, `model`"},
        ReaderCase{problem<DeleteParams>, R"({"id":7,"expected_project":"p","hard":true})",
                   "unknown field `hard`, expected one of `id`, `observation_id`, `expected_project`, `hard_delete`"},
        ReaderCase{problem<SuggestTopicKeyParams>, R"({"text":"x"})",
                   "unknown field `text`, expected one of `type`, `title`, `content`"},
        ReaderCase{problem<ReviewParams>, R"({"action":"list","session_id":"s"})",
                   "unknown field `session_id`, expected one of `action`, `project`, `expected_project`, `limit`, "
                   "`observation_id`, `id`"},
        // Member order decides; missing fields come after every member.
        ReaderCase{problem<ReviewParams>, R"({"bogus":1,"limit":"x"})",
                   "unknown field `bogus`, expected one of `action`, `project`, `expected_project`, `limit`, "
                   "`observation_id`, `id`"},
        ReaderCase{problem<ReviewParams>, R"({"limit":"x","bogus":1})", "invalid type: string \"x\", expected u64"},
        ReaderCase{problem<SaveParams>, R"({"content":"c","zz":1})",
                   "unknown field `zz`, expected one of `session_id`, `title`, `content`, `observation`, `type`, "
                   "`tool_name`, `project`, `project_choice_reason`, `recovery_token`, `scope`, `topic_key`, "
                   "`capture_prompt`"},
        ReaderCase{problem<SaveParams>, R"({"content":"c"})", "missing field `title`"},
        ReaderCase{problem<ConsolidateParams>, R"({"expected_project":"p","source_ids":[1]})", "missing field `title`"},
        ReaderCase{problem<UpdateParams>, R"({"id":7,"title":"t"})", "missing field `expected_project`"},
        ReaderCase{problem<UpdateParams>, R"({"title":"t"})", "missing field `id`"},
        ReaderCase{problem<JudgeParams>, R"({"relation":"related"})", "missing field `judgment_id`"},
        ReaderCase{problem<MergeProjectsParams>, R"({"from":"a, b"})", "missing field `to`"},
        // Numbers: fractions and exponents are floats; ranges per type.
        ReaderCase{problem<ReviewParams>, R"({"action":"list","limit":10.0})",
                   "invalid type: floating point `10.0`, expected u64"},
        ReaderCase{problem<ReviewParams>, R"({"action":"list","limit":1e2})",
                   "invalid type: floating point `100.0`, expected u64"},
        ReaderCase{problem<ReviewParams>, R"({"action":"list","limit":-1})",
                   "invalid value: integer `-1`, expected u64"},
        ReaderCase{problem<ReviewParams>, R"({"action":"list","limit":999})", ""},
        ReaderCase{problem<ReviewParams>, R"({"action":"list","limit":18446744073709551615})", ""},
        ReaderCase{problem<ReviewParams>, R"({"action":"list","limit":18446744073709551616})",
                   "invalid type: floating point `18446744073709551616.0`, expected u64"},
        ReaderCase{problem<PinParams>, R"({"id":9223372036854775808,"expected_project":"p"})",
                   "invalid value: integer `9223372036854775808`, expected i64"},
        ReaderCase{problem<PinParams>, R"({"id":-9223372036854775808,"expected_project":"p"})", ""},
        ReaderCase{problem<CompareParams>, R"({"memory_id_a":1.0,"memory_id_b":2,"relation":"related"})",
                   "invalid type: floating point `1.0`, expected i64"},
        ReaderCase{problem<UpdateParams>, R"({"id":"7","expected_project":"p"})",
                   "invalid type: string \"7\", expected i64"},
        ReaderCase{problem<JudgeParams>, R"({"judgment_id":"x","relation":"related","confidence":2})", ""},
        ReaderCase{problem<JudgeParams>, R"({"judgment_id":"x","relation":"r","confidence":"high"})",
                   "invalid type: string \"high\", expected f64"},
        ReaderCase{problem<ConsolidateParams>,
                   R"({"expected_project":"p","source_ids":[1,"2"],"title":"t","content":"c"})",
                   "invalid type: string \"2\", expected i64"},
        ReaderCase{problem<ConsolidateParams>, R"({"expected_project":"p","source_ids":7,"title":"t","content":"c"})",
                   "invalid type: integer `7`, expected a sequence"},
        ReaderCase{problem<ConsolidateParams>, R"({"source_ids":[],"expected_project":"p","title":"t","content":"c"})",
                   ""},
        // Null: absent for optional fields, a type error for every other.
        ReaderCase{problem<GetObservationParams>, R"({"id":1,"include_history":null})",
                   "invalid type: null, expected a boolean"},
        ReaderCase{problem<SaveParams>, R"({"title":"t","content":"c","scope":null})",
                   "invalid type: null, expected a string"},
        ReaderCase{problem<SaveParams>, R"({"title":"t","content":"c","topic_key":null})", ""},
        ReaderCase{problem<SaveParams>, R"({"title":"t","content":"c","capture_prompt":"no"})",
                   "invalid type: string \"no\", expected a boolean"},
        ReaderCase{problem<ContextParams>, R"({"session_limit":null})", "invalid type: null, expected u64"},
        ReaderCase{problem<ContextParams>, R"({"limit":null})", ""},
        ReaderCase{problem<ReviewParams>, R"({"action":"list","limit":null})", "invalid type: null, expected u64"},
        ReaderCase{problem<SearchParams>, R"({"query":"q","all_projects":null})",
                   "invalid type: null, expected a boolean"},
        ReaderCase{problem<CapturePassiveParams>, R"({"content":"x","source":null})",
                   "invalid type: null, expected a string"},
        ReaderCase{problem<SuggestTopicKeyParams>, R"({"title":null})", "invalid type: null, expected a string"},
        ReaderCase{problem<SessionEndParams>, R"({"id":"s1","summary":null})", ""},
        ReaderCase{problem<TimelineParams>, R"({"observation_id":1,"before":null})",
                   "invalid type: null, expected u64"},
        ReaderCase{problem<DoctorParams>, R"({"check":null})", ""},
        // The given value described.
        ReaderCase{problem<SaveParams>, R"({"title":true})", "invalid type: boolean `true`, expected a string"},
        ReaderCase{problem<SaveParams>, R"({"title":5})", "invalid type: integer `5`, expected a string"},
        ReaderCase{problem<SaveParams>, R"({"title":1.5})", "invalid type: floating point `1.5`, expected a string"},
        ReaderCase{problem<SaveParams>, R"({"title":[]})", "invalid type: sequence, expected a string"},
        ReaderCase{problem<SaveParams>, R"({"title":{}})", "invalid type: map, expected a string"},
        ReaderCase{problem<SaveParams>, R"({"title":7,"content":"a\"b\\c\n"})",
                   "invalid type: integer `7`, expected a string"},
        ReaderCase{problem<SaveParams>, R"({"capture_prompt":"a\"b\\c\n"})",
                   "invalid type: string \"a\\\"b\\\\c\\n\", expected a boolean"},
        // Match modes.
        ReaderCase{problem<SearchParams>, R"({"query":"q","match_mode":"ANY"})",
                   "unknown variant `ANY`, expected `all` or `any`"},
        ReaderCase{problem<SearchParams>, R"({"query":"q","match_mode":{"any":null}})", ""},
        ReaderCase{problem<SearchParams>, R"({"query":"q","match_mode":{"any":null,"all":null}})",
                   "invalid type: map, expected map with a single key"},
        ReaderCase{problem<SearchParams>, R"({"query":"q","match_mode":{"some":null}})",
                   "unknown variant `some`, expected `all` or `any`"},
        ReaderCase{problem<SearchParams>, R"({"query":"q","match_mode":{"any":1}})",
                   "invalid type: integer `1`, expected unit"},
        ReaderCase{problem<SearchParams>, R"({"query":"q","match_mode":3})",
                   "invalid type: integer `3`, expected string or map"},
        ReaderCase{problem<SearchParams>, R"({"query":"q","match_mode":null})",
                   "invalid type: null, expected string or map"},
        ReaderCase{problem<SearchParams>, R"({"query":"q","id":1})",
                   "unknown field `id`, expected one of `query`, `type`, `project`, `all_projects`, `scope`, `limit`, "
                   "`match_mode`"},
        // A whole value that is no object.
        ReaderCase{problem<SaveParams>, R"([1])", "invalid type: sequence, expected struct SaveParams"},
        ReaderCase{problem<NoParams>, R"("x")", "invalid type: string \"x\", expected struct NoParams"}));

// Checks what the table can't see: which field a value landed in and what an absent one holds.
// Each result is asserted before its fields are touched, because a failed read has no record to
// look into.
TEST(McpParamsReaderValues, DefaultsAndAliasesReadIntoTheRecord) {
  // content and observation are two fields here, not two names of one, so giving both is no
  // duplicate and neither overwrites the other.
  auto save = read_params_text<SaveParams>(R"({"title":"t","content":"a","observation":"b"})");
  ASSERT_TRUE(save) << save.error();
  // The text names neither type, scope nor capture_prompt, so these three come from the record's
  // defaults. Changing a default changes what a caller gets by leaving the key out.
  EXPECT_EQ(save->type, "manual");
  EXPECT_EQ(save->scope, "project");
  EXPECT_TRUE(save->capture_prompt);
  EXPECT_EQ(save->content, "a");
  EXPECT_EQ(save->observation, "b");
  // A field with no default stays absent, so later code can tell "not given" from a given value.
  EXPECT_FALSE(save->session_id);

  // max_bytes is a second name: the value must arrive in byte_limit, and the limits not mentioned
  // must keep their defaults.
  auto ctx = read_params_text<ContextParams>(R"({"max_bytes":8000})");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->byte_limit, 8000u);
  EXPECT_EQ(ctx->session_limit, 5u);
  EXPECT_EQ(ctx->prompt_limit, 10u);
  // Unlike session_limit and prompt_limit, limit has no default to fall back on and stays absent.
  // That is also why the table accepts null for limit and refuses it for session_limit.
  EXPECT_FALSE(ctx->limit);
  EXPECT_FALSE(ctx->all_projects);

  // A match mode may be written as a plain string or as a map with one key and a null value; this
  // is the map form. The limit of 0 is a given value and must be kept, not mistaken for an absent
  // one.
  auto search = read_params_text<SearchParams>(R"({"query":"q","match_mode":{"any":null},"limit":0})");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->match_mode, MatchMode::Any);
  EXPECT_EQ(search->limit, 0u);
  // With no match_mode in the text the mode is All, so a search is strict unless the caller asks
  // otherwise.
  EXPECT_EQ(read_params_text<SearchParams>(R"({"query":"q"})")->match_mode, MatchMode::All);

  // In this record id and observation_id are separate fields, so both may be given and each keeps
  // its own number, 5 and 6. Treating them as second names, as PinParams does, would turn this
  // text into a duplicate error.
  auto review = read_params_text<ReviewParams>(R"({"action":"mark_reviewed","id":5,"observation_id":6})");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->id, 5);
  EXPECT_EQ(review->observation_id, 6);
  EXPECT_EQ(review->limit, 10u);

  // Here observation_id is the primary name and id the second one, the reverse of PinParams, so 12
  // must arrive in observation_id.
  auto timeline = read_params_text<TimelineParams>(R"({"id":12})");
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->observation_id, 12);
  EXPECT_EQ(timeline->before, 5u);
  EXPECT_EQ(timeline->after, 5u);

  // The repeated key is reduced to its last value before types are checked. Otherwise the first
  // value, a string, would fail as an i64 and the 3 would never be reached.
  auto pin = read_params_text<PinParams>(R"({"id":"x","id":3,"expected_project":"p"})");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->id, 3);

  // The list keeps its order and its negative entry. 9223372036854775807 is the largest i64, and a
  // double can't hold it exactly: passing through one would round it to 9223372036854775808, so
  // this entry shows that integers stay integers all the way.
  auto consolidate = read_params_text<ConsolidateParams>(
      R"({"expected_project":"p","source_ids":[3,-4,9223372036854775807],"title":"t","content":"c"})");
  ASSERT_TRUE(consolidate);
  EXPECT_EQ(consolidate->source_ids, (std::vector<std::int64_t>{3, -4, 9223372036854775807}));
  EXPECT_EQ(consolidate->type, "manual");

  // An integer is accepted where a float is expected, so 1 becomes 1.0. The other direction is
  // refused: the table has 1.0 failing for an i64 field.
  auto judge = read_params_text<JudgeParams>(R"({"judgment_id":"x","relation":"r","confidence":1})");
  ASSERT_TRUE(judge);
  EXPECT_EQ(judge->confidence, 1.0);

  auto capture = read_params_text<CapturePassiveParams>(R"({"content":"x"})");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->source, "mcp-passive");
}

// Arguments that are already parsed take read_params instead of read_params_text, and both
// entrances must agree on values and on error wording.
TEST(McpParamsReaderValues, ReadsAValueInMemoryAsItsText) {
  // The JSON library makes an object of this list because each element is a pair whose first part
  // is a string; otherwise it would build an array.
  ordered_json args = {{"id", 7}, {"expected_project", "p"}, {"hard_delete", true}};
  auto del = read_params<DeleteParams>(args);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->id, 7);
  EXPECT_TRUE(del->hard_delete);
  // The empty object is spelled out because a default-constructed JSON value is null, which is a
  // different input from an object with no members.
  EXPECT_EQ(read_params<NoParams>(ordered_json::object()).has_value(), true);
  // The number is stored as a double, so it stays a float though it has no fraction, and gives the
  // same message as the text 10.0 does in the table.
  EXPECT_EQ(read_params<ReviewParams>(ordered_json{{"action", "list"}, {"limit", 10.0}}).error(),
            "invalid type: floating point `10.0`, expected u64");
}

// The description is long prose, so it is held by its measures and its first paragraph, and the
// rest of the schema by an exact string.
TEST(McpParamsSchema, NoParamsDescriptionIsItsElevenLines) {
  const ordered_json& s = params_schema<NoParams>();
  // d refers to the string inside s and is valid as long as s is. On a const value the lookup adds
  // nothing, so the key has to exist already, and get_ref throws if it holds something other than
  // a string.
  const std::string& d = s["description"].get_ref<const std::string&>();
  // Bytes here, characters on the next line. The difference of 2 comes from characters that take
  // more than one byte in UTF-8: either one of three bytes or two of two bytes. Editing the prose
  // means updating both figures.
  EXPECT_EQ(d.size(), 615u);
  EXPECT_EQ(util::char_count(d), 613u);
  // Ten breaks separate eleven lines, with none after the last; a trailing newline would make it
  // eleven.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 10);
  EXPECT_EQ(first_paragraph(d), "A tool that takes nothing, and says so.");
  // Compares the members in their written order as well as their values, which works because
  // ordered_json keeps insertion order where the plain json type would sort the keys. The
  // description is dumped again rather than typed out, so its quotes and newlines are escaped
  // alike on both sides. additionalProperties being false matches the reader, which refuses any
  // key for NoParams.
  EXPECT_EQ(s.dump(), std::string(R"({"type":"object","additionalProperties":false,"description":)") +
                          ordered_json(d).dump() +
                          R"(,"title":"NoParams","$schema":"https://json-schema.org/draft/2020-12/schema"})");
}

}  // namespace params_test
}  // namespace velto::mcp::params

/*
 * Pins the schemas that tools publish, in places down to their bytes. Small hand-written schemas
 * exercise the rewriting from raw to published form, goldens and key lists pin the results for
 * chosen tools, and a template checks that each record's reader and schema agree. Member order is
 * part of what is compared, so the JSON stays in ordered_json throughout.
 */
#include "mcp/schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "util/json_reader.hpp"

namespace velto::mcp {
namespace schema_test {

using nlohmann::ordered_json;

ordered_json parse(std::string_view text) { return *util::parse_json(text); }

TEST(McpSchemaRewrite, RemovingAMemberMovesTheLastIntoItsPlace) {
  ordered_json o = parse(R"({"a":1,"b":2,"c":3,"d":4})");
  // The order before is a, b, c, d; the last member d fills the gap, giving a, d, c. Removing c,
  // by then the last, moves nothing, and an absent name changes nothing.
  remove_member(o, "b");
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4,"c":3})");
  remove_member(o, "c");
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
  remove_member(o, "zz");
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
}

TEST(McpSchemaRewrite, PublishesAsTheServerDoes) {
  // Each property is a case: n loses its uint format and keeps the first paragraph of its
  // description, d keeps date-time and has an empty first paragraph, and w has a format that is
  // not a string. Properties that happen to be called format and description must survive.
  ordered_json s = parse(R"({"type":"object","properties":{
      "n":{"type":"integer","format":"uint","minimum":0,"description":"A\n  count.\n\nMore."},
      "d":{"type":"string","format":"date-time","description":"\n\nhidden"},
      "format":{"type":"number","format":"double"},
      "description":{"type":"string","description":"  two   words  "},
      "w":{"format":7}},
    "required":["n","d"],"$defs":{"X":{"type":"integer","format":"int64","required":["k"]}}})");
  ordered_json published = publish_output_schema(s);
  // Dropping format from n moves its description into second place. The root's required list turns
  // into an anyOf, so an answer holds either those fields or error, while the required inside
  // $defs stays.
  EXPECT_EQ(
      published.dump(),
      R"({"type":"object","properties":{"n":{"type":"integer","description":"A count.","minimum":0},)"
      R"("d":{"type":"string","format":"date-time","description":""},"format":{"type":"number"},)"
      R"("description":{"type":"string","description":"two words"},"w":{"format":7}},)"
      R"("$defs":{"X":{"type":"integer","required":["k"]}},"anyOf":[{"required":["n","d"]},{"required":["error"]}]})");
  ordered_json none = parse(R"({"type":"object","properties":{}})");
  EXPECT_FALSE(publish_output_schema(none).contains("anyOf"));
  // Input keeps its required list, and finding it here shows that publishing the output left s
  // unchanged.
  EXPECT_EQ(publish_input_schema(s)["required"], parse(R"(["n","d"])"));
}

#include "schema_goldens.inc"

TEST(McpSchemaPublished, GoldenToolSchemasByteForByte) {
  EXPECT_EQ(util::json_text(publish_input_schema(*tool_input_schema("mem_pin"))), kPinInput);
  EXPECT_EQ(util::json_text(publish_output_schema(*tool_output_schema("mem_pin"))), kPinOutput);
  EXPECT_EQ(util::json_text(publish_input_schema(*tool_input_schema("mem_stats"))), kStatsInput);
  EXPECT_EQ(util::json_text(publish_output_schema(*tool_output_schema("mem_save_prompt"))), kSavePromptOutput);
}

TEST(McpSchemaPublished, HandedOutRootsAndSharedObjects) {
  // Addresses are compared, not contents: both tools hand out one object.
  EXPECT_EQ(tool_input_schema("mem_stats"), tool_input_schema("mem_current_project"));
  EXPECT_EQ(tool_input_schema("mem_pin"), tool_input_schema("mem_unpin"));
  EXPECT_EQ(tool_output_schema("mem_save"), tool_output_schema("mem_session_summary"));
  EXPECT_EQ(tool_output_schema("mem_update"), tool_output_schema("mem_get_observation"));
  EXPECT_EQ(tool_input_schema("mem_nothing"), nullptr);
  auto keys = [](const ordered_json& o) {
    std::string k;
    for (auto& m : o.items()) k += m.key() + " ";
    return k;
  };
  EXPECT_EQ(keys(*tool_input_schema("mem_pin")), "type additionalProperties properties required $schema ");
  EXPECT_EQ(keys(*tool_input_schema("mem_stats")), "type additionalProperties $schema ");
  EXPECT_EQ(keys(*tool_input_schema("mem_search")), "type additionalProperties properties required $defs $schema ");
  EXPECT_EQ(keys(*tool_output_schema("mem_save")), "type properties required $defs $schema ");
  EXPECT_EQ(keys(*tool_output_schema("mem_capture_passive")), "type properties required $schema ");
  // The raw schema has title before $schema and $defs. Taking title out moves $defs into its
  // place, which is why mem_save above ends in $defs $schema.
  EXPECT_EQ(keys(output::output_schema<output::SaveOutput>()), "type properties required title $schema $defs ");
  EXPECT_EQ(keys(output::output_schema<output::SaveOutput>()["$defs"]),
            "SavedMemory CandidateOutput Truncation CaveatOutput ");
  EXPECT_EQ(keys(output::output_schema<output::SessionResultOutput>()["$defs"]), "SessionOutput Truncation ");
  EXPECT_EQ(keys(output::output_schema<output::DoctorOutput>()["$defs"]),
            "ProjectStatsOutput DoctorCheckOutput ForeignKeyViolationOutput ");
}

// Reader and schema come from one declaration: every published property reads, the
// required list is what a missing field reports, and an unknown key lists exactly the
// properties plus the second names.
template <class R>
void agree() {
  const ordered_json& schema = params::params_schema<R>();
  SCOPED_TRACE(std::string(params::params_name<R>()));
  // The key begins with a NUL character so that it matches no field, and the refusal then lists
  // the names the reader knows.
  auto unknown = params::read_params<R>(parse(R"({"\u0000unknown":1})"));
  ASSERT_FALSE(unknown);
  const ordered_json properties = schema.value("properties", ordered_json::object());
  for (auto& p : properties.items()) {
    EXPECT_NE(unknown.error().find("`" + p.key() + "`"), std::string::npos) << p.key();
  }
  ordered_json required = schema.value("required", ordered_json::array());
  if (!required.empty()) {
    auto missing = params::read_params<R>(ordered_json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `" + required[0].get<std::string>() + "`");
  } else {
    EXPECT_TRUE(params::read_params<R>(ordered_json::object()));
  }
  EXPECT_EQ(schema["title"], std::string(params::params_name<R>()));
  EXPECT_EQ(schema["additionalProperties"], false);
}

TEST(McpSchemaParams, ReaderAndSchemaAgreeForEveryRecord) {
// The record list expands this macro once per record, so a new entry there is checked without a
// change here. LIST is not used.
#define VELTO_AGREE(Record, LIST) agree<params::Record>();
  VELTO_PARAM_RECORDS(VELTO_AGREE)
#undef VELTO_AGREE
}

}  // namespace schema_test
}  // namespace velto::mcp

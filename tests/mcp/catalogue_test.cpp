#include "mcp/catalogue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/schema.hpp"

namespace velto::mcp {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(McpCatalogue, TheTwentyThreeToolsInRegistrationOrderWithTheirDescriptionLengths) {
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"mem_save", 562},
      {"mem_update", 180},
      {"mem_review", 194},
      {"mem_suggest_topic_key", 51},
      {"mem_delete", 88},
      {"mem_consolidate", 345},
      {"mem_search", 382},
      {"mem_get_observation", 298},
      {"mem_context", 282},
      {"mem_save_prompt", 159},
      {"mem_session_start", 73},
      {"mem_session_end", 153},
      {"mem_pin", 83},
      {"mem_unpin", 64},
      {"mem_timeline", 167},
      {"mem_session_summary", 62},
      {"mem_capture_passive", 195},
      {"mem_merge_projects", 71},
      {"mem_current_project", 83},
      {"mem_doctor", 73},
      {"mem_stats", 390},
      {"mem_judge", 316},
      {"mem_compare", 100},
  };
  const auto catalogue = tool_catalogue();
  ASSERT_EQ(catalogue.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(catalogue[i].name, expected[i].first);
    EXPECT_EQ(catalogue[i].description.size(), expected[i].second) << expected[i].first;
    EXPECT_EQ(catalogue[i].description.find('\n'), std::string_view::npos);
    EXPECT_FALSE(catalogue[i].hints.open_world);
    EXPECT_FALSE(catalogue[i].hints.read_only && catalogue[i].hints.destructive);
  }
  // Only mem_save and mem_get_observation hold characters outside ASCII (em dashes).
  for (const auto& d : catalogue) {
    const bool ascii = std::all_of(d.description.begin(), d.description.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(ascii, d.name != "mem_save" && d.name != "mem_get_observation") << d.name;
  }
}

TEST(McpCatalogue, HintPatternsAndSharedRecords) {
  auto hints = [](std::string_view name) {
    const auto* d = find_tool_definition(name);
    return std::vector<bool>{d->hints.read_only, d->hints.destructive, d->hints.idempotent};
  };
  for (auto n : {"mem_suggest_topic_key", "mem_search", "mem_get_observation", "mem_context", "mem_timeline",
                 "mem_current_project", "mem_doctor", "mem_stats"})
    EXPECT_EQ(hints(n), (std::vector<bool>{true, false, true})) << n;
  for (auto n : {"mem_save", "mem_update", "mem_delete", "mem_consolidate", "mem_merge_projects"})
    EXPECT_EQ(hints(n), (std::vector<bool>{false, true, false})) << n;
  for (auto n : {"mem_session_start", "mem_session_end", "mem_pin", "mem_unpin", "mem_judge", "mem_compare"})
    EXPECT_EQ(hints(n), (std::vector<bool>{false, false, true})) << n;
  for (auto n : {"mem_review", "mem_save_prompt", "mem_session_summary", "mem_capture_passive"})
    EXPECT_EQ(hints(n), (std::vector<bool>{false, false, false})) << n;

  auto tool = [](std::string_view name) { return define_tool(*find_tool_definition(name)); };
  EXPECT_EQ(tool("mem_pin")["inputSchema"], tool("mem_unpin")["inputSchema"]);
  EXPECT_EQ(tool("mem_pin")["outputSchema"], tool("mem_unpin")["outputSchema"]);
  EXPECT_EQ(tool("mem_stats")["inputSchema"], tool("mem_current_project")["inputSchema"]);
  EXPECT_EQ(tool("mem_save")["outputSchema"], tool("mem_session_summary")["outputSchema"]);
  EXPECT_EQ(tool("mem_update")["outputSchema"], tool("mem_get_observation")["outputSchema"]);
  EXPECT_EQ(tool("mem_session_start")["outputSchema"], tool("mem_session_end")["outputSchema"]);
}

TEST(McpCatalogue, ToolRecordsHaveTheirMembersInOrder) {
  for (const auto& d : tool_catalogue()) {
    const Json t = define_tool(d);
    EXPECT_EQ(keys(t), (std::vector<std::string>{"name", "description", "inputSchema", "outputSchema", "annotations"}));
    EXPECT_EQ(keys(t["annotations"]), (std::vector<std::string>{"title", "readOnlyHint", "destructiveHint",
                                                                "idempotentHint", "openWorldHint"}));
    EXPECT_EQ(t["annotations"]["title"], std::string(d.title));
    for (const char* schema : {"inputSchema", "outputSchema"}) {
      EXPECT_EQ(t[schema]["$schema"], "https://json-schema.org/draft/2020-12/schema") << d.name;
      EXPECT_FALSE(t[schema].contains("title")) << d.name;
      EXPECT_FALSE(t[schema].contains("description")) << d.name;
    }
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
}

TEST(McpCatalogue, RecordNamesAgreeWithTheRecordsLayer) {
  std::map<std::string_view, Json> inputs;
#define VELTO_INPUT_BY_NAME(Record, LIST) \
  inputs.emplace(params::params_name<params::Record>(), handed_out_schema(params::params_schema<params::Record>()));
  VELTO_PARAM_RECORDS(VELTO_INPUT_BY_NAME)
#undef VELTO_INPUT_BY_NAME
  for (const auto& d : tool_catalogue()) {
    ASSERT_TRUE(inputs.contains(d.params_record)) << d.name;
    EXPECT_EQ(d.input_schema(), inputs.at(d.params_record)) << d.name;
    EXPECT_EQ(tool_input_schema(d.name), &d.input_schema()) << d.name;
    const Json* output = output::output_schema_named(d.output_record);
    ASSERT_NE(output, nullptr) << d.name;
    EXPECT_EQ(d.output_schema(), handed_out_schema(*output)) << d.name;
    EXPECT_EQ(tool_output_schema(d.name), &d.output_schema()) << d.name;
  }
}

TEST(McpCatalogue, InputSchemaRootCheck) {
  EXPECT_EQ(input_schema_root_problem(Json{{"type", "object"}}), "");
  EXPECT_EQ(input_schema_root_problem(Json::object()),
            "Schema is missing 'type' field. MCP clients require inputSchema to have root type 'object'.");
  EXPECT_EQ(input_schema_root_problem(Json{{"type", Json::array({"object", "null"})}}),
            R"(Schema 'type' field has unexpected format: ["object","null"]. Expected "object".)");
  EXPECT_EQ(input_schema_root_problem(Json{{"type", "array"}}),
            "MCP clients require tool inputSchema to have root type 'object', but found 'array'.");
}

}  // namespace
}  // namespace velto::mcp

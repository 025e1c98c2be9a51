/*
 * Pins the MCP tool catalogue to a hand-written table and checks the JSON records built from it.
 * The first test walks table and catalogue side by side by index, so a reordered, added or
 * reworded tool fails until its row follows. The later tests go from each definition to its JSON
 * record, then to the schemas its parameter and output records produce, checking member order,
 * sharing and agreement between lookups. The last one feeds hand-made schemas to the root type
 * check. The tests share only constants and no mutable state.
 */
#include "mcp/catalogue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/schema.hpp"

namespace velto::mcp {
namespace catalogue_test {

using Json = nlohmann::ordered_json;

// Ordered JSON iterates its members in insertion order, so the result also shows the order in
// which they were written. An empty object gives an empty vector.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The behaviour hints in the four patterns the tools follow; no tool reaches outside the store.
struct Hints {
  bool read_only;
  bool destructive;
  bool idempotent;
  bool operator==(const Hints&) const = default;
};
// The values are positional: read_only, destructive, idempotent. So kIdempotent marks a tool that
// writes, destroys nothing and may be repeated.
constexpr Hints kReadOnly{true, false, true};
constexpr Hints kDestructive{false, true, false};
constexpr Hints kIdempotent{false, false, true};
constexpr Hints kAdditive{false, false, false};

enum class Profile { Agent, Admin };
enum class Lane { Store, Free };

struct GoldenTool {
  std::string_view name;
  // Counted in bytes, not characters: an em dash in UTF-8 adds three.
  std::size_t description_length;
  Hints hints;
  // The defaults let most rows stop after the hints. A row that sets the lane must spell out the
  // profile too, because the initialisers are positional.
  Profile profile = Profile::Agent;
  Lane lane = Lane::Store;
};

// The one list of the tools written out: a new tool adds its row here, and the other tests
// compare their listings and refusals against the catalogue.
constexpr GoldenTool kGoldenTools[] = {
    {"mem_save", 562, kDestructive},
    {"mem_update", 180, kDestructive},
    {"mem_review", 194, kAdditive},
    {"mem_suggest_topic_key", 51, kReadOnly, Profile::Agent, Lane::Free},
    {"mem_delete", 88, kDestructive, Profile::Admin},
    {"mem_consolidate", 345, kDestructive},
    {"mem_search", 382, kReadOnly},
    {"mem_get_observation", 298, kReadOnly},
    {"mem_context", 282, kReadOnly},
    {"mem_save_prompt", 159, kAdditive},
    {"mem_session_start", 73, kIdempotent},
    {"mem_session_end", 153, kIdempotent},
    {"mem_pin", 83, kIdempotent},
    {"mem_unpin", 64, kIdempotent},
    {"mem_timeline", 167, kReadOnly},
    {"mem_session_summary", 62, kAdditive},
    {"mem_capture_passive", 195, kAdditive},
    {"mem_merge_projects", 71, kDestructive, Profile::Admin},
    {"mem_current_project", 83, kReadOnly, Profile::Agent, Lane::Free},
    {"mem_doctor", 73, kReadOnly},
    {"mem_stats", 390, kReadOnly, Profile::Admin},
    {"mem_judge", 316, kIdempotent},
    {"mem_compare", 100, kIdempotent},
};

TEST(McpCatalogue, EveryToolInRegistrationOrderWithItsTextHintsAndProfile) {
  const auto catalogue = tool_catalogue();
  // Must stop the test on a mismatch, since the loop indexes the table with the catalogue's
  // positions.
  ASSERT_EQ(catalogue.size(), std::size(kGoldenTools));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const GoldenTool& expected = kGoldenTools[i];
    const ToolDefinition& d = catalogue[i];
    EXPECT_EQ(d.name, expected.name);
    EXPECT_EQ(d.description.size(), expected.description_length) << expected.name;
    EXPECT_EQ(d.description.find('\n'), std::string_view::npos);
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ((Hints{d.hints.read_only, d.hints.destructive, d.hints.idempotent}), expected.hints) << expected.name;
    EXPECT_FALSE(d.hints.open_world);
    EXPECT_EQ(d.admin, expected.profile == Profile::Admin) << expected.name;
    EXPECT_EQ(d.needs_store, expected.lane == Lane::Store) << expected.name;
    names.emplace_back(expected.name);
  }
  // Only mem_save and mem_get_observation hold characters outside ASCII (em dashes).
  for (const auto& d : catalogue) {
    // Without the cast, a platform with signed char would see 0xE2, the first byte of an em dash,
    // as -30 and count it as ASCII.
    const bool ascii = std::all_of(d.description.begin(), d.description.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Checks both directions: a stray non-ASCII byte in another tool fails, and so does either of
    // these two losing its own.
    EXPECT_EQ(ascii, d.name != "mem_save" && d.name != "mem_get_observation") << d.name;
  }
  // Listings and refusals give the names in byte order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(sorted_tool_names(), names);
}

TEST(McpCatalogue, ToolsSharingARecordShareItsSchema) {
  // The lookup result is dereferenced directly, so each name passed in must be in the catalogue.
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
      // Looks at the schema's root only; nested properties may still have a title or description.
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
  // Expands once per parameter record, filling the map with the schema under that record's name.
  // The keys are views, so the names must outlive the map.
  VELTO_PARAM_RECORDS(VELTO_INPUT_BY_NAME)
#undef VELTO_INPUT_BY_NAME
  for (const auto& d : tool_catalogue()) {
    ASSERT_TRUE(inputs.contains(d.params_record)) << d.name;
    EXPECT_EQ(d.input_schema(), inputs.at(d.params_record)) << d.name;
    // Compares addresses, not contents: the lookup by name must hand back the very object the
    // definition refers to, and an equal copy would fail.
    EXPECT_EQ(tool_input_schema(d.name), &d.input_schema()) << d.name;
    const Json* output = output::output_schema_named(d.output_record);
    // Has to be fatal, because the pointer is dereferenced just below.
    ASSERT_NE(output, nullptr) << d.name;
    EXPECT_EQ(d.output_schema(), handed_out_schema(*output)) << d.name;
    EXPECT_EQ(tool_output_schema(d.name), &d.output_schema()) << d.name;
  }
}

TEST(McpCatalogue, InputSchemaRootCheck) {
  // An empty string means the schema is accepted.
  EXPECT_EQ(input_schema_root_problem(Json{{"type", "object"}}), "");
  EXPECT_EQ(input_schema_root_problem(Json::object()),
            "Schema is missing 'type' field. MCP clients require inputSchema to have root type 'object'.");
  // A type list is rejected even when it includes "object", and the message quotes the list as
  // compact JSON.
  EXPECT_EQ(input_schema_root_problem(Json{{"type", Json::array({"object", "null"})}}),
            R"(Schema 'type' field has unexpected format: ["object","null"]. Expected "object".)");
  EXPECT_EQ(input_schema_root_problem(Json{{"type", "array"}}),
            "MCP clients require tool inputSchema to have root type 'object', but found 'array'.");
}

}  // namespace catalogue_test
}  // namespace velto::mcp

#pragma once
// The tool catalogue: what an agent sees of each of the 23 tools before calling one (name,
// description, display title, four behaviour hints, input and output schemas), in registration
// order.

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::mcp {

struct ToolHints {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

struct ToolDefinition {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  ToolHints hints;
  std::string_view params_record;
  std::string_view output_record;
};

inline constexpr std::size_t kToolCount = 23;

// The 23 definitions in registration order (mem_save first, mem_compare last).
std::span<const ToolDefinition> tool_catalogue();
// The definition of the tool with exactly this name, or null.
const ToolDefinition* find_tool_definition(std::string_view name);
// The 23 names in byte order.
std::vector<std::string> sorted_tool_names();

// The tool record: name, description, inputSchema, outputSchema, annotations {title,
// readOnlyHint, destructiveHint, idempotentHint, openWorldHint}, with the records' schemas as
// handed out (built once per record, root title and description removed). A parameter schema
// whose root is not an object stops the program.
nlohmann::ordered_json define_tool(const ToolDefinition& definition);

// The check of a parameter schema's root: empty when its "type" is "object", else the reason.
std::string input_schema_root_problem(const nlohmann::ordered_json& schema);

}  // namespace velto::mcp

#pragma once
// The tool catalogue: one row per tool, the one declaration of it. A row holds what an agent
// sees of the tool before calling it (name, description, display title, four behaviour hints,
// input and output schemas), what the server decides by it (the profile that offers it, whether
// a call takes the store) and what answers it (its parameter record, handler and output record).
// The schemas, the tool listing, the selection profiles, the stdio lanes and the router all read
// these rows.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool_result.hpp"

namespace velto::mcp {

class MemoryServer;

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
  // Offered by the admin profile of a tool selection rather than the agent one.
  bool admin = false;
  // A call waits for the store; the stdio service runs the others on a lane of their own.
  bool needs_store = true;
  std::string_view params_record;  // "SaveParams"
  std::string_view output_record;  // "SaveOutput"
  // The records' schemas as handed out (root title and description removed), built once per
  // record: tools sharing a record share the object.
  const nlohmann::ordered_json& (*input_schema)();
  const nlohmann::ordered_json& (*output_schema)();
  // Reads the arguments into the parameter record and drops it.
  std::expected<void, std::string> (*check_arguments)(const nlohmann::ordered_json& arguments);
  // Reads the arguments into the parameter record (a refusal is the reader's message and the
  // handler does not run), runs the handler, passes a tool error on as it is, else writes the
  // output record.
  ToolOutcome (*body)(MemoryServer& server, const nlohmann::ordered_json& arguments);
  // For a tool that writes (no read_only hint), the calls that only read, by their arguments; a
  // store that cannot be written answers the others with the refusal every write gets. Null: none.
  bool (*reads_only)(const nlohmann::ordered_json& arguments) = nullptr;
};

// Whether a call of the tool with these arguments may change the store.
bool call_writes(const ToolDefinition& definition, const nlohmann::ordered_json& arguments);

// The rows in registration order (mem_save first, mem_compare last).
std::span<const ToolDefinition> tool_catalogue();
// The row of the tool with exactly this name, or null.
const ToolDefinition* find_tool_definition(std::string_view name);
// The names in byte order.
std::vector<std::string> sorted_tool_names();

// The handed-out input and output schemas of a tool by name (shared, built once), or nullptr
// for a name that is no tool. Tools sharing a record share the object.
const nlohmann::ordered_json* tool_input_schema(std::string_view tool);
const nlohmann::ordered_json* tool_output_schema(std::string_view tool);

// The tool record: name, description, inputSchema, outputSchema, annotations {title,
// readOnlyHint, destructiveHint, idempotentHint, openWorldHint}, with the records' schemas as
// handed out. A parameter schema whose root is not an object stops the program.
nlohmann::ordered_json define_tool(const ToolDefinition& definition);

// The check of a parameter schema's root: empty when its "type" is "object", else the reason.
std::string input_schema_root_problem(const nlohmann::ordered_json& schema);

}  // namespace velto::mcp

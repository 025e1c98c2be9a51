#pragma once
// What one tool call gives back, before a transport writes it: a result (an output record, or a
// structured tool error), or arguments that its parameter reader refused.

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace velto::mcp {

// An MCP tool-call result: one text item, the structured content, the error flag.
struct ToolResult {
  // The output record, or the ToolErrorBody when `is_error`.
  nlohmann::ordered_json structured;
  bool is_error = false;
};

// The arguments did not read into the tool's parameter record; `message` is the reader's text.
struct InvalidArguments {
  std::string message;
};

using ToolOutcome = std::variant<ToolResult, InvalidArguments>;

// A successful result carrying an output record.
ToolResult tool_success(nlohmann::ordered_json output);

// The MCP form: {"content":[{"type":"text","text":<compact JSON>}],"structuredContent":…,"isError":…};
// "isError" only on errors.
nlohmann::ordered_json call_tool_result_json(ToolResult result);

}  // namespace velto::mcp

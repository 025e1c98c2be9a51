#include "mcp/tool_result.hpp"

#include "util/json_reader.hpp"

namespace velto::mcp {

ToolResult tool_success(nlohmann::ordered_json output) { return ToolResult{std::move(output), false}; }

nlohmann::ordered_json call_tool_result_json(ToolResult result) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["type"] = "text";
  item["text"] = util::json_text(result.structured);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["content"] = nlohmann::ordered_json::array({std::move(item)});
  // Moved, not copied: a context answer is a tree of some sixty memories.
  out["structuredContent"] = std::move(result.structured);
  if (result.is_error) out["isError"] = true;
  return out;
}

}  // namespace velto::mcp

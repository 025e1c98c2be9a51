#pragma once
// Tool selection: the comma-separated profiles (agent, admin, all) and tool names that narrow
// the tools an `mcp` run offers.

#include <set>
#include <string>
#include <string_view>

namespace velto::mcp {

struct ToolSelection {
  enum class Kind { All, Tools, Failure };
  Kind kind = Kind::All;
  std::set<std::string> tools;  // Tools: the selected names, byte order
  std::string message;          // Failure: what to tell the user
};

ToolSelection parse_tool_selection(std::string_view text);

// True when the selection offers the tool (all, a failure counted as all, or named).
bool selection_offers(const ToolSelection& selection, std::string_view tool);

}  // namespace velto::mcp

#pragma once
// The tool names as the catalogue gives them, for the tests that check a listing or a refusal
// against the catalogue instead of a list of their own. The one written-out list of the tools
// is the golden in tests/mcp/catalogue_test.cpp, which pins every row these read.

#include <set>
#include <string>
#include <vector>

#include "mcp/catalogue.hpp"

namespace velto::testing {

enum class ToolProfile { All, Agent, Admin };

// The names of the catalogue's tools in the profile, in byte order (as every listing sorts them).
inline std::vector<std::string> catalogue_tool_names(ToolProfile profile = ToolProfile::All) {
  std::set<std::string> names;
  for (const auto& tool : mcp::tool_catalogue())
    if (profile == ToolProfile::All || tool.admin == (profile == ToolProfile::Admin)) names.emplace(tool.name);
  return {names.begin(), names.end()};
}

// All the names in byte order, joined by ", " as the refusal of an unknown tool lists them.
inline std::string joined_tool_names() {
  std::string joined;
  for (const auto& name : catalogue_tool_names()) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace velto::testing

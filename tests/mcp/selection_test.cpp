/*
 * Checks how a comma-separated text of tool and profile names becomes a tool selection. One table
 * runs each text through parse_tool_selection and compares kind, tools and message. Profile
 * contents come from the tool catalogue, so they are not spelled out here.
 */
#include "mcp/selection.hpp"

#include <gtest/gtest.h>

#include "support/tool_names.hpp"

namespace velto::mcp {
namespace selection_test {

using Kind = ToolSelection::Kind;
using testing::ToolProfile;

std::set<std::string> profile_tools(ToolProfile profile) {
  const auto names = testing::catalogue_tool_names(profile);
  return {names.begin(), names.end()};
}

// Takes the item as the parser reports it, with the spaces around it trimmed.
std::string failure(std::string_view item) {
  return "unknown tool or profile " + std::string(item) +
         "; the profiles are agent, admin and all, and the tools are " + testing::joined_tool_names();
}

TEST(McpSelection, TextsGiveTheirSelections) {
  const std::set<std::string> all_names = profile_tools(ToolProfile::All);
  struct Case {
    std::string text;
    Kind kind;
    std::set<std::string> tools;
    std::string message;
  };
  // Items are read left to right and all ends the reading: all,bogus never reports bogus, while
  // bogus,all fails on it first. Blank items are skipped, and nothing but blanks selects
  // everything. agent,admin names every tool yet stays Kind::Tools.
  const std::vector<Case> cases = {
      {"", Kind::All, {}, {}},
      {"   ", Kind::All, {}, {}},
      {" all ", Kind::All, {}, {}},
      {",", Kind::All, {}, {}},
      {"agent", Kind::Tools, profile_tools(ToolProfile::Agent), {}},
      {"admin", Kind::Tools, profile_tools(ToolProfile::Admin), {}},
      {"agent,admin", Kind::Tools, all_names, {}},
      {"mem_save, mem_search", Kind::Tools, {"mem_save", "mem_search"}, {}},
      {"mem_save,,mem_search", Kind::Tools, {"mem_save", "mem_search"}, {}},
      {"mem_save,mem_save", Kind::Tools, {"mem_save"}, {}},
      {"mem_save,all", Kind::All, {}, {}},
      {"all,bogus", Kind::All, {}, {}},
      {"bogus,all", Kind::Failure, {}, failure("bogus")},
      {"Agent", Kind::Failure, {}, failure("Agent")},
      {"mem_Save", Kind::Failure, {}, failure("mem_Save")},
      {"mem_save, no such tool ", Kind::Failure, {}, failure("no such tool")},
  };
  for (const auto& c : cases) {
    const ToolSelection s = parse_tool_selection(c.text);
    EXPECT_EQ(s.kind, c.kind) << "[" << c.text << "]";
    EXPECT_EQ(s.tools, c.tools) << "[" << c.text << "]";
    EXPECT_EQ(s.message, c.message) << "[" << c.text << "]";
  }
  // The two profiles split the tools between them.
  EXPECT_FALSE(profile_tools(ToolProfile::Admin).empty());
  // The agent,admin case shows that together they cover all names; equal sizes then leave no room
  // for a tool in both.
  EXPECT_EQ(profile_tools(ToolProfile::Agent).size() + profile_tools(ToolProfile::Admin).size(), all_names.size());
}

}  // namespace selection_test
}  // namespace velto::mcp

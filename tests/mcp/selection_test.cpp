#include "mcp/selection.hpp"

#include <gtest/gtest.h>

#include "mcp/catalogue.hpp"

namespace velto::mcp {
namespace {

using Kind = ToolSelection::Kind;

std::set<std::string> agent_tools() {
  std::set<std::string> names;
  for (const auto& d : tool_catalogue())
    if (d.name != "mem_delete" && d.name != "mem_merge_projects" && d.name != "mem_stats") names.emplace(d.name);
  return names;
}

std::string failure(std::string_view item) {
  return "unknown tool or profile " + std::string(item) +
         "; the profiles are agent, admin and all, and the tools are mem_capture_passive, mem_compare, "
         "mem_consolidate, mem_context, mem_current_project, mem_delete, mem_doctor, mem_get_observation, mem_judge, "
         "mem_merge_projects, mem_pin, mem_review, mem_save, mem_save_prompt, mem_search, mem_session_end, "
         "mem_session_start, mem_session_summary, mem_stats, mem_suggest_topic_key, mem_timeline, mem_unpin, "
         "mem_update";
}

TEST(McpSelection, TextsGiveTheirSelections) {
  std::set<std::string> all_names;
  for (const auto& d : tool_catalogue()) all_names.emplace(d.name);
  struct Case {
    std::string text;
    Kind kind;
    std::set<std::string> tools;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", Kind::All, {}, {}},
      {"   ", Kind::All, {}, {}},
      {" all ", Kind::All, {}, {}},
      {",", Kind::All, {}, {}},
      {"agent", Kind::Tools, agent_tools(), {}},
      {"admin", Kind::Tools, {"mem_delete", "mem_merge_projects", "mem_stats"}, {}},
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
  EXPECT_EQ(agent_tools().size(), 20u);
}

}  // namespace
}  // namespace velto::mcp

/*
 * Turns the comma-separated selection text into a set of tool names and answers whether a tool
 * belongs to it. Items are read from left to right, and the first all or unknown name ends the
 * reading, so an all that follows an unknown name does not undo the failure. Otherwise profiles
 * and single names add up in one set, where duplicates collapse.
 */
#include "mcp/selection.hpp"

#include "mcp/catalogue.hpp"
#include "util/text.hpp"

namespace velto::mcp {

namespace {

std::string failure_message(std::string_view item) {
  std::string message =
      "unknown tool or profile " + std::string(item) + "; the profiles are agent, admin and all, and the tools are ";
  bool first = true;
  for (const auto& name : sorted_tool_names()) {
    if (!first) message += ", ";
    first = false;
    message += name;
  }
  return message;
}

}  // namespace

ToolSelection parse_tool_selection(std::string_view text) {
  const std::string_view whole = util::trim(text);
  if (whole.empty() || whole == "all") return {};
  ToolSelection selection{ToolSelection::Kind::Tools, {}, {}};
  std::size_t start = 0;
  // After a trailing comma start equals the size, which gives one last empty item that is skipped.
  while (start <= whole.size()) {
    const std::size_t comma = whole.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? whole.size() : comma;
    const std::string_view item = util::trim(whole.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    if (item == "all") return {};
    if (item == "agent" || item == "admin") {
      const bool admin = item == "admin";
      for (const auto& d : tool_catalogue())
        if (d.admin == admin) selection.tools.emplace(d.name);
    } else if (find_tool_definition(item) != nullptr) {
      selection.tools.emplace(item);
    } else {
      return {ToolSelection::Kind::Failure, {}, failure_message(item)};
    }
  }
  // A text of only commas and white space names no tool and counts as all.
  if (selection.tools.empty()) return {};
  return selection;
}

bool selection_offers(const ToolSelection& selection, std::string_view tool) {
  if (selection.kind != ToolSelection::Kind::Tools) return true;
  return selection.tools.find(std::string(tool)) != selection.tools.end();
}

}  // namespace velto::mcp

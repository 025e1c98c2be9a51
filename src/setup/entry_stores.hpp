#pragma once
// The stores velto's own entries in an agent's files name: the "--data-dir" or "--database" words
// that setup wrote after the MCP server's arguments and at the end of each hook command, read
// back in each agent's format, so that a removal of those entries can say which store they used.

#include <filesystem>
#include <string>
#include <vector>

#include "setup/agents.hpp"

namespace velto::setup {

struct NamedStore {
  std::string option;  // "--data-dir" or "--database"
  std::filesystem::path path;
};

// In the order met, each once; empty for entries that name no store (the default one).
std::vector<NamedStore> stores_named_by_agent(const AgentSpec& agent, const AgentEnvironment& env);

}  // namespace velto::setup

#pragma once
// Read-only surveys of the agents' files for the health report: where velto's hooks are
// registered and what stops them, and which configured velto commands name a missing program.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "setup/agents.hpp"
#include "setup/plan.hpp"

namespace velto::setup {

struct AgentStatus {
  std::optional<std::filesystem::path> configured;
  std::optional<std::filesystem::path> bundled;
  std::optional<std::string> issue;
  std::string agent;
  std::string display_name;
};

struct AgentCommand {
  std::filesystem::path config;
  std::filesystem::path command;
  std::string agent;
  std::string display_name;
};

// One row per agent that takes lifecycle hooks, in table order; empty when the environment fails.
std::vector<AgentStatus> list_agent_status(const SetupOptions& options);
// One row per configured velto command whose absolute program path is not there.
std::vector<AgentCommand> list_agent_commands(const SetupOptions& options);
// The velto commands one configuration file runs: the server command, then hook commands.
std::vector<std::string> configured_velto_commands(const std::filesystem::path& path, McpConfigKind kind);

SetupResult<nlohmann::ordered_json> serialize_agent_statuses(const std::vector<AgentStatus>& rows);
SetupResult<nlohmann::ordered_json> serialize_agent_commands(const std::vector<AgentCommand>& rows);

std::string missing_command_issue(const AgentCommand& row);

}  // namespace velto::setup

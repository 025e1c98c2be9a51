#pragma once
// The agents setup knows, where each keeps its files, and the environment those paths are
// resolved against.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "setup/error.hpp"

namespace velto::setup {

enum class Platform : std::uint8_t { Windows = 0, MacOs = 1, Other = 2 };

// Everything the path rules look at, gathered once per operation so that one operation sees
// one consistent set of directories.
struct AgentEnvironment {
  std::filesystem::path home;
  std::filesystem::path executable;
  std::optional<std::filesystem::path> xdg_config_home;
  std::optional<std::filesystem::path> appdata;
  std::optional<std::filesystem::path> claude_config_dir;
  std::optional<std::filesystem::path> dsh_home;
  std::optional<std::filesystem::path> pi_coding_agent_dir;
  Platform platform = Platform::Other;
};

struct HookEventSpec {
  std::string_view agent_event;
  std::string_view hook_name;
  std::optional<std::string_view> matcher;
  unsigned timeout_seconds;
};

enum class McpConfigKind : std::uint8_t {
  JsonMcpServers = 0,
  JsonServers = 1,
  JsonMcpLocal = 2,
  PiPackage = 3,
  JsonMcpDotServers = 4,
  JsonMcpServersTransport = 5,
  TomlMcpServers = 6,
  YamlPatch = 7,
};

using PathRule = std::filesystem::path (*)(const AgentEnvironment&);
using InstructionsRule = std::filesystem::path (*)(const AgentEnvironment&, const std::filesystem::path& mcp);

// One agent's row, written with designated initialisers: the members with a default may be left
// out of a row, the others every row sets.
struct AgentSpec {
  std::string_view id;
  std::string_view display_name;
  std::string_view instruction_preamble = "";
  std::span<const HookEventSpec> hook_events;
  InstructionsRule instructions_path = nullptr;  // null: no instruction file
  PathRule hook_settings_path = nullptr;         // null: not hook-capable
  PathRule plugin_root = nullptr;                // null: no plugin bundle to look for
  PathRule mcp_config_path;
  McpConfigKind config_kind;
  bool dedicated_instruction_file = false;
};

struct AgentPaths {
  std::filesystem::path mcp_config;
  std::optional<std::filesystem::path> instructions;
  std::optional<std::filesystem::path> hook_settings;
};

extern const std::span<const HookEventSpec> HOOK_EVENTS;
extern const std::span<const AgentSpec> AGENT_TABLE;

std::expected<std::reference_wrapper<const AgentSpec>, std::string> parse_agent_id(std::string_view key);
AgentPaths resolve_agent_paths(const AgentSpec& agent, const AgentEnvironment& env);
nlohmann::ordered_json agents_as_json();

std::string no_instruction_file_error(const AgentSpec& agent);
std::string no_hooks_error(const AgentSpec& agent);

// Reads the process environment; fails on a relative home or an executable that cannot be found.
SetupResult<AgentEnvironment> setup_environment();
// The same from an executable path already known; the stable-location rule applies to it.
std::filesystem::path stable_executable_location(const std::filesystem::path& executable);
std::filesystem::path pi_agent_dir(const AgentEnvironment& env);

}  // namespace velto::setup

#pragma once
// Situations in which registering velto's hooks through setup would do harm: a plugin bundle
// that already runs them, or an agent configuration that switches hooks off.

#include <filesystem>
#include <optional>
#include <string_view>

#include "setup/agents.hpp"
#include "setup/plan.hpp"

namespace velto::setup {

// The hooks.json of a velto plugin bundle exactly three levels under the plugin cache.
std::optional<std::filesystem::path> find_plugin_hooks_file(const AgentEnvironment& env, PathRule plugin_root);
// ZCode's hook settings file when it sets hooks.enabled to false.
std::optional<std::filesystem::path> zcode_hooks_switched_off(const AgentEnvironment& env, const AgentSpec& agent);

bool plugin_registers_hooks(std::string_view agent_key, const SetupOptions& options);
bool agent_hooks_disabled(std::string_view agent_key, const SetupOptions& options);

std::string plugin_hooks_refusal(const std::filesystem::path& hooks_file);

}  // namespace velto::setup

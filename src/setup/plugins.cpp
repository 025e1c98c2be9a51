/*
 * Answers two questions about an agent's hooks: whether a plugin bundle already registers velto's,
 * and whether the agent's own settings switch hooks off. The two functions that take an
 * AgentEnvironment do the file work and return the path of the file that settles the question. The
 * two that take an agent key look up the agent and the environment, call the matching function and
 * reduce its answer to a bool. Nothing is written, and a file that cannot be read or parsed counts
 * as no finding.
 */
#include "setup/plugins.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"
#include "setup/jsonc.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;

// Walks the plugin cache one directory level at a time and then looks for a hooks file in each
// directory reached. With several matches the one returned depends on the order in which the file
// system lists entries.
std::optional<fs::path> find_plugin_hooks_file(const AgentEnvironment& env, PathRule plugin_root) {
  // An agent without a rule for its plugin root has no cache to search, and calling the empty rule
  // below would be invalid.
  if (!plugin_root) return std::nullopt;
  std::vector<fs::path> level{plugin_root(env) / "plugins" / "cache"};
  // Three rounds go from the cache directory to its great-grandchildren: cache, then cache/a,
  // cache/a/b and cache/a/b/c, so the file tested is cache/a/b/c/hooks/hooks.json. A bundle at
  // another depth is not found.
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<fs::path> next;
    for (const auto& dir : level) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      // A directory that is missing or cannot be listed is skipped and its siblings are still
      // searched. If the cache itself is missing, the next level is empty and the search ends with
      // no result.
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A link, even to a directory, is not followed: the bundle must really live here.
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (!type_ec && fs::is_directory(status)) next.push_back(it->path());
      }
    }
    level = std::move(next);
  }
  for (const auto& dir : level) {
    const fs::path file = dir / "hooks" / "hooks.json";
    auto text = read_optional_file(file);
    if (!text || !*text || !util::is_valid_utf8(**text)) continue;
    // A plain text search, without parsing the JSON: a bundle counts as velto's when "velto hook"
    // stands anywhere in its file. Hooks files of other plugins lack it and the loop goes on.
    if ((*text)->find("velto hook") != std::string::npos) return file;
  }
  return std::nullopt;
}

// Returns the settings file only when it says {"hooks": {"enabled": false}} in so many words. A
// missing file, a missing key or text that does not parse gives no result, so hooks count as
// switched on unless the file plainly says otherwise.
std::optional<fs::path> zcode_hooks_switched_off(const AgentEnvironment& env, const AgentSpec& agent) {
  // The agent is recognized by its configuration kind, not by its key, so any agent given this
  // kind gets the same check.
  if (agent.config_kind != McpConfigKind::JsonMcpDotServers) return std::nullopt;
  const auto paths = resolve_agent_paths(agent, env);
  if (!paths.hook_settings) return std::nullopt;
  auto text = read_optional_file(*paths.hook_settings);
  if (!text || !*text) return std::nullopt;
  auto root = parse_jsonc(**text);
  if (!root || !root->is_object()) return std::nullopt;
  const auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return std::nullopt;
  const auto enabled = hooks->find("enabled");
  // The type is tested before the value because get<bool>() throws on anything but a boolean. The
  // string "false" or a null therefore does not count as switched off.
  if (enabled != hooks->end() && enabled->is_boolean() && !enabled->get<bool>()) return paths.hook_settings;
  return std::nullopt;
}

// The options are accepted but not used. False covers both "no bundle found" and "could not look",
// as with an unknown agent key or an environment that could not be set up.
bool plugin_registers_hooks(std::string_view agent_key, const SetupOptions&) {
  auto agent = parse_agent_id(agent_key);
  if (!agent) return false;
  auto env = setup_environment();
  if (!env) return false;
  return find_plugin_hooks_file(*env, agent->get().plugin_root).has_value();
}

// As above, false also stands for an unknown key or a failed environment, so only true is a
// definite statement about the settings file.
bool agent_hooks_disabled(std::string_view agent_key, const SetupOptions&) {
  auto agent = parse_agent_id(agent_key);
  if (!agent) return false;
  auto env = setup_environment();
  if (!env) return false;
  return zcode_hooks_switched_off(*env, agent->get()).has_value();
}

// Only builds the text and does not check the file. The path is included so that the user can see
// which bundle is meant.
std::string plugin_hooks_refusal(const fs::path& hooks_file) {
  return "the Velto plugin already registers these hooks at " + platform::path_text(hooks_file) +
         ", and installing them again would run every event twice \u2014 storing each prompt twice. Run without "
         "--hooks, or remove the plugin first.";
}

}  // namespace velto::setup

/*
 * Surveys the configuration files of the agents in AGENT_TABLE and turns the findings into rows,
 * JSON and messages. Both surveys resolve an agent's paths from the setup environment, read its
 * files afresh on each call and keep no state between calls. One reports where hooks are
 * registered and what stops them; the other collects configured commands and keeps those whose
 * absolute program path fails a status check. The serializers take the finished rows and touch no
 * files, so a caller runs a survey first and passes its result on.
 */
#include "setup/status.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/fs.hpp"
#include "setup/entry_reader.hpp"
#include "setup/plugins.hpp"
#include "setup/protocol.hpp"
#include "setup/render.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Trims first, so that quotes are looked for at the real ends of the text. The size check keeps
// front() and back() off an empty string and leaves a lone quote as it is, because one character
// would match both ends.
std::string unquoted(std::string_view text) {
  text = util::trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// The executable of a hook command: what comes before " hook ", without its quotes.
std::optional<std::string> hook_program(std::string_view command) {
  if (!match_velto_hook_command(command)) return std::nullopt;
  // The first " hook " ends the program, so `"/opt/my tools/velto" hook stop` is cut before the
  // word and gives /opt/my tools/velto.
  const auto at = command.find(" hook ");
  if (at == std::string_view::npos) return std::nullopt;
  return unquoted(command.substr(0, at));
}

bool is_absent(const fs::path& program) {
  std::error_code ec;
  (void)fs::status(program, ec);
  return static_cast<bool>(ec);
}

// The JSON library throws when it dumps a string that is not valid UTF-8, and POSIX paths may hold
// any bytes, so a bad path becomes an error here instead.
SetupResult<std::string> path_json_text(const fs::path& path) {
  if (!util::is_valid_utf8(path.native())) return std::unexpected(SetupError{"path contains invalid UTF-8 characters"});
  return path.native();
}

}  // namespace

std::vector<std::string> configured_velto_commands(const fs::path& path, McpConfigKind kind) {
  std::vector<std::string> out;
  // A file that yields no text gives an empty list, the same as a file that names no velto
  // command.
  auto text = read_text_if_valid(path);
  if (!text) return out;
  VeltoEntry entry = read_velto_entry(*text, kind);
  if (entry.command) out.push_back(std::move(*entry.command));
  for (const auto& command : entry.hook_commands)
    if (auto program = hook_program(command)) out.push_back(std::move(*program));
  return out;
}

std::vector<AgentStatus> list_agent_status(const SetupOptions&) {
  std::vector<AgentStatus> rows;
  auto env = setup_environment();
  if (!env) return rows;
  for (const AgentSpec& agent : AGENT_TABLE) {
    const auto paths = resolve_agent_paths(agent, *env);
    // An agent with no hook settings path gets no row, so there can be fewer rows than table
    // entries.
    if (!paths.hook_settings) continue;
    AgentStatus row;
    row.agent = std::string(agent.id);
    row.display_name = std::string(agent.display_name);
    // The match runs over the whole file text, not over parsed entries, and what is stored is the
    // file's path rather than the command found.
    if (auto text = read_text_if_valid(*paths.hook_settings); text && match_velto_hook_command(*text))
      row.configured = *paths.hook_settings;
    row.bundled = find_plugin_hooks_file(*env, agent.plugin_root);
    const std::string& name = row.display_name;
    if (row.configured && row.bundled) {
      row.issue = name +
                  " runs every Velto hook twice: they are registered both by the plugin bundle and by `velto "
                  "setup " +
                  row.agent + " --hooks`. Remove the plugin, or run `velto setup " + row.agent + " --uninstall`.";
    } else if (row.configured || row.bundled) {
      // Reached with exactly one registration, so the duplicate message and the messages below
      // cannot overwrite each other.
      if (agent.config_kind == McpConfigKind::TomlMcpServers) {
        auto trust = read_text_if_valid(env->home / ".codex" / "config.toml");
        // An unreadable config counts as no trust, while a single trusted_hash anywhere in the
        // text is enough to drop the issue.
        if (!trust || trust->find("trusted_hash") == std::string::npos)
          row.issue = name +
                      " has hooks installed but has not been told to trust any of them, so none of them run. Start a "
                      "session and choose \"Trust all and continue\" on the hooks review screen.";
      } else if (auto off = zcode_hooks_switched_off(*env, agent)) {
        row.issue = name + " has hooks installed but " + platform::path_text(*off) +
                    " sets hooks.enabled to false, so none of them run. Set it back to true there.";
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<AgentCommand> list_agent_commands(const SetupOptions&) {
  std::vector<AgentCommand> rows;
  // A failed environment also returns an empty list, so empty does not prove that each configured
  // program was found.
  auto env = setup_environment();
  if (!env) return rows;
  for (const AgentSpec& agent : AGENT_TABLE) {
    const auto paths = resolve_agent_paths(agent, *env);
    std::vector<fs::path> files{paths.mcp_config};
    // When both settings live in one file, reading it twice would report each missing command
    // twice.
    if (paths.hook_settings && !same_path(*paths.hook_settings, paths.mcp_config))
      files.push_back(*paths.hook_settings);
    for (const auto& file : files)
      for (const auto& command : configured_velto_commands(file, agent.config_kind)) {
        // A bare name is found through PATH when the agent runs it, so only absolute paths can be missing.
        const fs::path program(command);
        if (!program.is_absolute() || !is_absent(program)) continue;
        rows.push_back({file, program, std::string(agent.id), std::string(agent.display_name)});
      }
  }
  return rows;
}

SetupResult<ordered_json> serialize_agent_statuses(const std::vector<AgentStatus>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) {
    ordered_json item{{"agent", row.agent}, {"display_name", row.display_name}};
    // The pairs point at the row's optionals, so the first dereference reaches the optional and
    // the second the path. An unset one leaves its key out instead of writing null.
    for (const auto& [key, path] : {std::pair{"configured", &row.configured}, std::pair{"bundled", &row.bundled}}) {
      if (!*path) continue;
      auto text = path_json_text(**path);
      // One path that cannot be written fails the whole list; no partial array is returned.
      if (!text) return std::unexpected(text.error());
      item[key] = *text;
    }
    if (row.issue) item["issue"] = *row.issue;
    out.push_back(std::move(item));
  }
  return out;
}

SetupResult<ordered_json> serialize_agent_commands(const std::vector<AgentCommand>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) {
    auto config = path_json_text(row.config);
    if (!config) return std::unexpected(config.error());
    auto command = path_json_text(row.command);
    if (!command) return std::unexpected(command.error());
    out.push_back(
        {{"agent", row.agent}, {"display_name", row.display_name}, {"config", *config}, {"command", *command}});
  }
  return out;
}

// Checks nothing itself: the wording states that the program is missing, so it suits only rows
// that list_agent_commands has already filtered.
std::string missing_command_issue(const AgentCommand& row) {
  return row.display_name + " is configured to run " + platform::path_text(row.command) + ", which is not there; " +
         platform::path_text(row.config) + " names it. Run `velto setup " + row.agent +
         "` from a current install to write the right path.";
}

}  // namespace velto::setup

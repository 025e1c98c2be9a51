/*
 * Collects the store paths that velto's entries in one agent's files name, as pairs of option and
 * path. The agent's configuration kind decides which files are read and in which format; the entry
 * reader turns each text into arguments and hook commands. Separate words and whole command lines
 * are scanned differently, but both end in one function that drops empty paths and repeated pairs.
 * A file that gives no text adds nothing, so the result carries no error.
 */
#include "setup/entry_stores.hpp"

#include <string_view>

#include "setup/entry_reader.hpp"
#include "setup/pi.hpp"
#include "setup/plan.hpp"
#include "setup/render.hpp"

namespace velto::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreOptions[] = {"--data-dir", "--database"};
constexpr std::string_view kPiExtension = "velto.ts";

bool is_store_option(std::string_view word) {
  for (auto option : kStoreOptions)
    if (word == option) return true;
  return false;
}

// Equality takes in the option as well as the path, so one directory named by both options stays
// as two entries.
void add(std::vector<NamedStore>& out, std::string_view option, std::string_view path) {
  if (path.empty()) return;
  for (const auto& known : out)
    if (known.option == option && known.path == fs::path(path)) return;
  out.push_back({std::string(option), fs::path(path)});
}

void add_from_words(std::vector<NamedStore>& out, const std::vector<std::string>& words) {
  // The bound keeps words[i + 1] in range and passes over an option that ends the list without a
  // value. Written as a sum it also holds for an empty list, where size() - 1 would wrap round.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (is_store_option(words[i])) add(out, words[i], words[i + 1]);
}

// A hook command ends with ` --data-dir "PATH"`; the path holds no double quote (setup refuses one).
void add_from_hook_command(std::vector<NamedStore>& out, std::string_view command) {
  if (!match_velto_hook_command(command)) return;
  for (auto option : kStoreOptions) {
    // The mark includes the opening quote, so a path with blanks comes out whole: from `
    // --data-dir "/a b"` the text between the quotes is `/a b`.
    std::string mark(" ");
    mark.append(option).append(" \"");
    const auto at = command.find(mark);
    if (at == std::string_view::npos) continue;
    const auto start = at + mark.size();
    const auto end = command.find('"', start);
    if (end != std::string_view::npos) add(out, option, command.substr(start, end - start));
  }
}

// The store's words of velto's entry: after the server's arguments, at the end of each hook command.
void add_from_entry(std::vector<NamedStore>& out, const VeltoEntry& entry) {
  add_from_words(out, entry.args);
  for (const auto& command : entry.hook_commands) add_from_hook_command(out, command);
}

void file_stores(const fs::path& path, McpConfigKind kind, std::vector<NamedStore>& out) {
  if (auto text = read_text_if_valid(path)) add_from_entry(out, read_velto_entry(*text, kind));
}

}  // namespace

std::vector<NamedStore> stores_named_by_agent(const AgentSpec& agent, const AgentEnvironment& env) {
  std::vector<NamedStore> out;
  const AgentPaths paths = resolve_agent_paths(agent, env);
  if (agent.config_kind == McpConfigKind::PiPackage) {
    if (auto text = read_text_if_valid(pi_package_dir(env) / kPiExtension))
      add_from_entry(out, read_pi_extension(*text));
    return out;
  }
  file_stores(paths.mcp_config, agent.config_kind, out);
  if (paths.hook_settings && *paths.hook_settings != paths.mcp_config) {
    // Hook settings are JSON but for Codex, whose hooks share its TOML file.
    const auto kind = agent.config_kind == McpConfigKind::TomlMcpServers ? McpConfigKind::TomlMcpServers
                                                                         : McpConfigKind::JsonMcpServers;
    file_stores(*paths.hook_settings, kind, out);
  }
  return out;
}

}  // namespace velto::setup

#include "setup/entry_stores.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "setup/jsonc.hpp"
#include "setup/lines.hpp"
#include "setup/mcp.hpp"
#include "setup/plan.hpp"
#include "setup/render.hpp"
#include "util/text.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kStoreOptions[] = {"--data-dir", "--database"};
constexpr std::string_view kPiExtension = "velto.ts";

bool is_store_option(std::string_view word) {
  for (auto option : kStoreOptions)
    if (word == option) return true;
  return false;
}

void add(std::vector<NamedStore>& out, std::string_view option, std::string_view path) {
  if (path.empty()) return;
  for (const auto& known : out)
    if (known.option == option && known.path == fs::path(path)) return;
  out.push_back({std::string(option), fs::path(path)});
}

void add_from_words(std::vector<NamedStore>& out, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (is_store_option(words[i])) add(out, words[i], words[i + 1]);
}

void add_from_json_array(std::vector<NamedStore>& out, const ordered_json& array) {
  if (!array.is_array()) return;
  std::vector<std::string> words;
  for (const auto& word : array) words.push_back(word.is_string() ? word.get<std::string>() : std::string());
  add_from_words(out, words);
}

// A hook command ends with ` --data-dir "PATH"`; the path holds no double quote (setup refuses one).
void add_from_hook_command(std::vector<NamedStore>& out, std::string_view command) {
  if (!match_velto_hook_command(command)) return;
  for (auto option : kStoreOptions) {
    std::string mark(" ");
    mark.append(option).append(" \"");
    const auto at = command.find(mark);
    if (at == std::string_view::npos) continue;
    const auto start = at + mark.size();
    const auto end = command.find('"', start);
    if (end != std::string_view::npos) add(out, option, command.substr(start, end - start));
  }
}

void json_stores(std::string_view text, McpConfigKind kind, std::vector<NamedStore>& out) {
  auto parsed = parse_jsonc(text);
  if (!parsed) return;
  if (const ordered_json* velto = velto_entry(*parsed, kind)) {
    if (auto args = velto->find("args"); args != velto->end()) add_from_json_array(out, *args);
    if (auto command = velto->find("command"); command != velto->end()) add_from_json_array(out, *command);
  }
  each_hook_command(*parsed, [&](const std::string& command) { add_from_hook_command(out, command); });
}

// The value after `key =` or `key:` on a line, when the line sets that key.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key, char separator) {
  if (!line.starts_with(key)) return std::nullopt;
  const auto rest = util::trim_start(line.substr(key.size()));
  if (!rest.starts_with(separator)) return std::nullopt;
  return util::trim(rest.substr(1));
}

void toml_stores(std::string_view text, std::vector<NamedStore>& out) {
  bool inside = false;
  for (const auto& raw : split_lines(to_lf(text))) {
    const auto line = util::trim(raw);
    if (line.starts_with("[")) {
      inside = line == "[mcp_servers.velto]";
      continue;
    }
    if (auto args = value_of(line, "args", '='); args && inside) {
      // velto writes the array of basic strings, which reads as JSON.
      auto parsed = ordered_json::parse(*args, nullptr, false);
      if (!parsed.is_discarded()) add_from_json_array(out, parsed);
      continue;
    }
    auto command = value_of(line, "command", '=');
    if (!command || command->size() < 2 || command->front() != '"' || command->back() != '"') continue;
    auto parsed = ordered_json::parse(*command, nullptr, false);
    if (parsed.is_string()) add_from_hook_command(out, parsed.get_ref<const std::string&>());
  }
}

// velto's patch entry carries `serverName: velto`, then its `args: ['mcp', …]` in single quotes.
void yaml_stores(std::string_view text, std::vector<NamedStore>& out) {
  bool ours = false;
  for (const auto& raw : split_lines(to_lf(text))) {
    const auto line = util::trim(raw);
    if (auto server = value_of(line, "serverName", ':')) {
      ours = *server == "velto";
      continue;
    }
    auto args = value_of(line, "args", ':');
    if (!ours || !args || !args->starts_with("[")) continue;
    ours = false;
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 1; i < args->size(); ++i) {
      const char c = (*args)[i];
      if (!quoted) {
        if (c == '\'') {
          quoted = true;
          word.clear();
        }
        continue;
      }
      if (c == '\'' && i + 1 < args->size() && (*args)[i + 1] == '\'') {
        word += '\'';
        ++i;
      } else if (c == '\'') {
        quoted = false;
        words.push_back(word);
      } else {
        word += c;
      }
    }
    add_from_words(out, words);
  }
}

// Pi's extension is velto's own file; it names the store as `"--data-dir", "PATH"` in JSON.
void pi_stores(std::string_view text, std::vector<NamedStore>& out) {
  for (auto option : kStoreOptions) {
    const std::string mark = ordered_json(std::string(option)).dump() + ", \"";
    for (auto at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
      const auto start = at + mark.size() - 1;
      auto end = start + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) break;
      auto parsed = ordered_json::parse(text.substr(start, end - start + 1), nullptr, false);
      if (parsed.is_string()) add(out, option, parsed.get_ref<const std::string&>());
    }
  }
}

void file_stores(const fs::path& path, McpConfigKind kind, std::vector<NamedStore>& out) {
  auto text = read_text_if_valid(path);
  if (!text) return;
  switch (kind) {
    case McpConfigKind::TomlMcpServers:
      toml_stores(*text, out);
      break;
    case McpConfigKind::YamlPatch:
      yaml_stores(*text, out);
      break;
    case McpConfigKind::PiPackage:
      pi_stores(*text, out);
      break;
    default:
      json_stores(*text, kind, out);
      break;
  }
}

}  // namespace

std::vector<NamedStore> stores_named_by_agent(const AgentSpec& agent, const AgentEnvironment& env) {
  std::vector<NamedStore> out;
  const AgentPaths paths = resolve_agent_paths(agent, env);
  if (agent.config_kind == McpConfigKind::PiPackage) {
    file_stores(pi_agent_dir(env) / "packages" / "velto" / kPiExtension, McpConfigKind::PiPackage, out);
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

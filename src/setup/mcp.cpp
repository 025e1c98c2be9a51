#include "setup/mcp.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/fs.hpp"
#include "setup/jsonc.hpp"
#include "setup/lines.hpp"
#include "setup/pi.hpp"
#include "setup/render.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string tools_arg(std::string_view tools) { return "--tools=" + std::string(tools); }

bool is_table_header(std::string_view line) { return codex_header(line).kind != CodexHeader::Kind::None; }

// A Codex file that names velto's table in a way the line edit cannot safely handle: by a dotted
// key or an inline table, as an array of tables, past a multi-line string it cannot see the end
// of, or, when `writing`, under a header spelt otherwise than the writer spells it (the removal
// takes any spelling).
std::optional<std::string> codex_refusal(const std::vector<std::string>& lines, bool writing) {
  auto table = CodexHeader::Kind::None;
  bool in_multiline = false;
  std::string_view delimiter;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    if (in_multiline) {
      if (line.find(delimiter) != std::string_view::npos) in_multiline = false;
      continue;
    }
    const auto code = without_toml_comment(line);
    for (std::string_view d : {"\"\"\"", "'''"}) {
      const auto open = code.find(d);
      if (open != std::string_view::npos && code.find(d, open + 3) == std::string_view::npos) {
        in_multiline = true;
        delimiter = d;
      }
    }
    const auto t = util::trim(code);
    if (const auto header = codex_header(line); header.kind != CodexHeader::Kind::None) {
      using Kind = CodexHeader::Kind;
      table = header.kind;
      const bool velto = header.kind == Kind::Server || header.kind == Kind::Inside;
      if (header.kind == Kind::Array || (velto && writing && !header.plain))
        return "Codex config names the velto server table as " + std::string(t) +
               "; setup edits only the spelling [mcp_servers.velto]: rename that header and run this again";
      continue;
    }
    if (sets_codex_server_by_key(line, table))
      return "Codex config defines the velto server with a dotted key or an inline table (" + std::string(t) +
             "); setup edits only a [mcp_servers.velto] table: move it into one and run this again";
  }
  if (in_multiline)
    return std::string(
        "Codex config has a multi-line string that is never closed; setup edits the file by lines "
        "and cannot tell its tables apart: close the string and run this again");
  return std::nullopt;
}

std::vector<std::string> container_keys(McpConfigKind kind) {
  std::vector<std::string> keys;
  for (auto key : container_path(kind)) keys.emplace_back(key);
  return keys;
}

// ZCode's hooks live in its one file, and go with the server entry: velto's groups, the events
// object and "hooks" itself when that leaves them empty, and the "enabled" setup added. Setup
// adds "enabled" after the members "hooks" already has, so it is taken for velto's when it is
// true and still the last member once velto's own are gone; one the user set earlier among
// their own members stays. ZCode runs hooks when the member is absent, so a true the user wrote
// last that goes too leaves ZCode doing what it did.
SetupResult<void> remove_zcode_hooks(JsoncEditor& editor, const fs::path& shown) {
  const std::vector<std::string> hooks_path{"hooks"};
  const std::vector<std::string> events_path{"hooks", "events"};
  auto stripped = strip_velto_hooks(editor, events_path, {});
  if (!stripped) return std::unexpected(edit_failed(shown));
  if (!*stripped) return {};
  auto take = [&](const std::vector<std::string>& object, std::string_view key) {
    const JsoncNode* at = editor.find(object);
    const auto index = at ? member_index(*at, key) : std::nullopt;
    return !index || editor.remove(*at, *index);
  };
  if (const JsoncNode* events = editor.find(events_path); events && events->items.empty())
    if (!take(hooks_path, "events")) return std::unexpected(edit_failed(shown));
  if (const JsoncNode* hooks = editor.find(hooks_path); hooks && !hooks->items.empty()) {
    const JsoncItem& last = hooks->items.back();
    if (last.key == "enabled" && editor.value(last.value) == ordered_json(true) && !take(hooks_path, "enabled"))
      return std::unexpected(edit_failed(shown));
  }
  if (const JsoncNode* hooks = editor.find(hooks_path); hooks && hooks->items.empty())
    if (!take({}, "hooks")) return std::unexpected(edit_failed(shown));
  return {};
}

// Codex's text with velto's tables dropped, lines kept as they are otherwise.
std::vector<std::string> drop_codex_server_tables(const std::vector<std::string>& lines, bool& dropped) {
  std::vector<std::string> kept;
  bool skipping = false;
  for (const auto& line : lines) {
    if (is_table_header(line)) skipping = is_codex_server_header(line);
    if (skipping) {
      dropped = true;
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

}  // namespace

SetupResult<ordered_json> build_mcp_entry(McpConfigKind kind, std::string_view executable, std::string_view tools,
                                          const std::vector<std::string>& store_arguments) {
  const std::string exe(executable);
  auto args = ordered_json::array({"mcp", tools_arg(tools)});
  for (const std::string& word : store_arguments) args.push_back(word);
  switch (kind) {
    case McpConfigKind::JsonMcpServers:
      return ordered_json{{"command", exe}, {"args", args}};
    case McpConfigKind::JsonServers:
    case McpConfigKind::JsonMcpDotServers:
      return ordered_json{{"type", "stdio"}, {"command", exe}, {"args", args}};
    case McpConfigKind::JsonMcpLocal: {
      auto command = ordered_json::array({exe});
      for (const auto& arg : args) command.push_back(arg);
      return ordered_json{{"type", "local"}, {"command", std::move(command)}, {"enabled", true}};
    }
    case McpConfigKind::JsonMcpServersTransport:
      return ordered_json{{"transport", "stdio"}, {"enabled", true}, {"command", exe}, {"args", args}};
    case McpConfigKind::PiPackage:
      return std::unexpected(SetupError{"Pi registers Velto through its package, not an MCP entry"});
    default:
      break;
  }
  return std::unexpected(SetupError{"this agent's MCP entry is not a JSON member"});
}

SetupResult<std::string> apply_json_mcp_entry(const fs::path& path, const std::optional<std::string>& old_content,
                                              McpConfigKind kind, std::string_view executable, std::string_view tools,
                                              const std::vector<std::string>& store_arguments) {
  const std::string shown = platform::path_text(path);
  auto entry = build_mcp_entry(kind, executable, tools, store_arguments);
  if (!entry) return std::unexpected(entry.error());
  auto editor = open_agent_json(path, old_content);
  if (!editor) return std::unexpected(editor.error());
  std::vector<std::string> walked;
  std::string keys;
  for (const auto& key : container_keys(kind)) {
    const auto ensured = ensure_member(*editor, walked, key, JsoncNode::Kind::Object);
    walked.push_back(key);
    keys += (keys.empty() ? "" : ".") + key;
    if (ensured == Ensured::Failed) return std::unexpected(edit_failed(path));
    if (ensured == Ensured::WrongType)
      return std::unexpected(SetupError{keys + " in " + shown + " must contain a JSON object"});
  }
  const JsoncNode* container = editor->find(walked);
  // An entry already there is replaced where it stands; a new one goes after the others.
  const JsoncItem* velto = find_member(*container, "velto");
  if (!(velto ? editor->replace(velto->value, *entry) : editor->append(*container, "velto", *entry)))
    return std::unexpected(edit_failed(path));
  return editor->text();
}

SetupResult<std::string> write_codex_server_table(const std::optional<std::string>& old_content,
                                                  std::string_view executable, std::string_view tools,
                                                  const std::vector<std::string>& store_arguments) {
  const std::string old = old_content.value_or("");
  if (!util::is_valid_utf8(old)) return std::unexpected(SetupError{"Codex config is not valid UTF-8"});
  const bool crlf = has_crlf(old);
  const auto lines = split_lines(to_lf(old));
  if (auto refusal = codex_refusal(lines, true)) return std::unexpected(SetupError{*refusal});
  std::string args = "args = [\"mcp\", " + ordered_json(tools_arg(tools)).dump();
  for (const std::string& word : store_arguments) args += ", " + ordered_json(word).dump();
  const std::vector<std::string> wanted{"[mcp_servers.velto]",
                                        "command = " + ordered_json(std::string(executable)).dump(), args + "]"};
  // A file that already holds exactly this table keeps it where it stands: moving it to the end
  // would report a change on every run when hook blocks follow it.
  std::vector<std::string> velto_lines;
  std::size_t tables = 0;
  bool inside = false;
  for (const auto& line : lines) {
    if (is_table_header(line)) {
      inside = is_codex_server_header(line);
      if (inside) ++tables;
    }
    if (inside && !util::trim(line).empty()) velto_lines.push_back(line);
  }
  if (tables == 1 && velto_lines == wanted) return old;
  bool dropped = false;
  std::string kept(util::trim_end(join_lines(drop_codex_server_tables(lines, dropped))));
  const std::string table = join_lines(wanted) + "\n";
  std::string text = kept.empty() ? table : kept + "\n\n" + table;
  if (crlf) text = util::replace_all(text, "\n", "\r\n");
  return text;
}

SetupResult<std::string> remove_codex_server_table(std::string_view text, const fs::path& config) {
  if (!util::is_valid_utf8(text)) return std::unexpected(SetupError{"Codex config is not valid UTF-8"});
  const bool crlf = has_crlf(text);
  const auto lines = split_lines(to_lf(text));
  bool dropped = false;
  auto kept = strip_codex_hook_tables(strip_codex_trust_tables(drop_codex_server_tables(lines, dropped), config));
  if (!dropped && kept.size() == lines.size()) return std::string(text);
  if (auto refusal = codex_refusal(lines, false)) return std::unexpected(SetupError{*refusal});
  std::string out(util::trim_end(join_lines(kept)));
  out += '\n';
  if (crlf) out = util::replace_all(out, "\n", "\r\n");
  return out;
}

SetupResult<std::string> remove_json_server_entry(std::string_view text, McpConfigKind kind) {
  // A file that never held velto is left byte for byte, whatever its syntax.
  if (!config_text_has_velto(text, kind)) return std::string(text);
  auto editor = JsoncEditor::open(std::string(text));
  if (!editor) return std::unexpected(SetupError{"MCP configuration is not valid JSON", {editor.error().message()}});
  if (editor->root().kind != JsoncNode::Kind::Object) return std::string(text);
  const fs::path file("MCP configuration");
  if (kind == McpConfigKind::JsonMcpDotServers)
    if (auto done = remove_zcode_hooks(*editor, file); !done) return std::unexpected(done.error());
  const JsoncNode* container = editor->find(container_keys(kind));
  // The container stays, emptied: only velto's member goes, with the comma and line it brought.
  if (container && container->kind == JsoncNode::Kind::Object)
    if (auto index = member_index(*container, "velto"); index && !editor->remove(*container, *index))
      return std::unexpected(edit_failed(file));
  return editor->text();
}

bool config_text_has_velto(std::string_view text, McpConfigKind kind) {
  if (!util::is_valid_utf8(text)) return true;
  const VeltoEntry entry = read_velto_entry(text, kind);
  // ZCode's hooks share its file, and go with the server entry.
  return entry.unreadable || entry.server || (kind == McpConfigKind::JsonMcpDotServers && !entry.hook_commands.empty());
}

namespace {

// velto's entry in the agent's MCP configuration; none when the file is not there or unreadable.
std::optional<VeltoEntry> configured_entry(std::string_view agent_key) {
  auto agent = parse_agent_id(agent_key);
  if (!agent) return std::nullopt;
  auto env = setup_environment();
  if (!env) return std::nullopt;
  auto content = read_optional_file(resolve_agent_paths(agent->get(), *env).mcp_config);
  if (!content || !*content) return std::nullopt;
  return read_velto_entry(**content, agent->get().config_kind);
}

}  // namespace

bool agent_has_velto_server(std::string_view agent_key, const SetupOptions&) {
  auto agent = parse_agent_id(agent_key);
  if (!agent) return false;
  if (agent->get().config_kind == McpConfigKind::PiPackage) {
    auto env = setup_environment();
    return env && pi_local_package_listed(*env);
  }
  const auto entry = configured_entry(agent_key);
  return entry && entry->server;
}

std::optional<std::string> configured_tools(std::string_view agent_key) {
  const auto entry = configured_entry(agent_key);
  if (!entry) return std::nullopt;
  for (const std::string& word : entry->args)
    if (word.starts_with("--tools=")) return word.substr(8);
  return std::nullopt;
}

}  // namespace velto::setup

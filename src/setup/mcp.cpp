#include "setup/mcp.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/fs.hpp"
#include "setup/lines.hpp"
#include "setup/pi.hpp"
#include "setup/render.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::vector<std::string_view> container_path(McpConfigKind kind) {
  switch (kind) {
    case McpConfigKind::JsonServers:
      return {"servers"};
    case McpConfigKind::JsonMcpLocal:
      return {"mcp"};
    case McpConfigKind::JsonMcpDotServers:
      return {"mcp", "servers"};
    default:
      return {"mcpServers"};
  }
}

namespace {

bool ascii_blank(std::string_view text) { return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

bool is_json_kind(McpConfigKind kind) {
  return kind != McpConfigKind::TomlMcpServers && kind != McpConfigKind::YamlPatch;
}

std::string tools_arg(std::string_view tools) { return "--tools=" + std::string(tools); }

// The line without a `#` comment that lies outside quoted strings.
std::string_view without_toml_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

bool is_table_header(std::string_view line) {
  const auto t = util::trim(without_toml_comment(line));
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

// A Codex file that names velto's table in a way the line edit cannot safely handle.
std::optional<std::string> codex_refusal(const std::vector<std::string>& lines) {
  bool in_mcp_servers = false;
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
    if (is_table_header(line)) {
      in_mcp_servers = t == "[mcp_servers]";
      if (!is_codex_server_header(t)) {
        std::string compact;
        for (char c : t)
          if (c != ' ' && c != '\t' && c != '"' && c != '\'') compact += c;
        if (compact == "[mcp_servers.velto]" || compact.starts_with("[mcp_servers.velto.") ||
            compact == "[[mcp_servers.velto]]")
          return "Codex config names the velto server table as " + std::string(t) +
                 "; setup edits only the spelling [mcp_servers.velto]: rename that header and run this again";
      }
      continue;
    }
    std::string key;
    for (char c : t.substr(0, t.find('=')))
      if (c != ' ' && c != '\t' && c != '"' && c != '\'') key += c;
    if (t.find('=') == std::string_view::npos) continue;
    if ((in_mcp_servers && (key == "velto" || key.starts_with("velto."))) || key.starts_with("mcp_servers.velto"))
      return "Codex config defines the velto server with a dotted key or an inline table (" + std::string(t) +
             "); setup edits only a [mcp_servers.velto] table: move it into one and run this again";
  }
  if (in_multiline)
    return std::string(
        "Codex config has a multi-line string that is never closed; setup edits the file by lines "
        "and cannot tell its tables apart: close the string and run this again");
  return std::nullopt;
}

std::optional<ordered_json> parse_object(std::string_view text, bool jsonc) {
  auto parsed = util::parse_json(jsonc ? strip_jsonc(text) : std::string(text));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool container_holds_velto(const ordered_json& root, McpConfigKind kind) {
  const ordered_json* at = &root;
  for (auto key : container_path(kind)) {
    if (!at->is_object()) return false;
    auto it = at->find(std::string(key));
    if (it == at->end()) return false;
    at = &*it;
  }
  return at->is_object() && at->contains("velto");
}

bool zcode_hooks_hold_velto(const ordered_json& root) {
  const auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return false;
  const auto events = hooks->find("events");
  return events != hooks->end() && json_hooks_hold_velto(*events);
}

// Codex's text with velto's tables dropped, lines kept as they are otherwise.
std::vector<std::string> drop_codex_server_tables(const std::vector<std::string>& lines, bool& dropped) {
  std::vector<std::string> kept;
  bool skipping = false;
  for (const auto& line : lines) {
    if (is_table_header(line)) skipping = is_codex_server_header(util::trim(without_toml_comment(line)));
    if (skipping) {
      dropped = true;
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

}  // namespace

bool is_jsonc_path(const fs::path& path) { return path.extension() == ".jsonc"; }

bool mcp_config_is_jsonc(McpConfigKind kind, const fs::path& path) {
  return kind == McpConfigKind::JsonServers || is_jsonc_path(path);
}

SetupResult<ordered_json> build_mcp_entry(McpConfigKind kind, std::string_view executable, std::string_view tools) {
  const std::string exe(executable);
  const auto args = ordered_json::array({"mcp", tools_arg(tools)});
  switch (kind) {
    case McpConfigKind::JsonMcpServers:
      return ordered_json{{"command", exe}, {"args", args}};
    case McpConfigKind::JsonServers:
    case McpConfigKind::JsonMcpDotServers:
      return ordered_json{{"type", "stdio"}, {"command", exe}, {"args", args}};
    case McpConfigKind::JsonMcpLocal:
      return ordered_json{
          {"type", "local"}, {"command", ordered_json::array({exe, "mcp", tools_arg(tools)})}, {"enabled", true}};
    case McpConfigKind::JsonMcpServersTransport:
      return ordered_json{{"transport", "stdio"}, {"enabled", true}, {"command", exe}, {"args", args}};
    case McpConfigKind::PiPackage:
      return std::unexpected(SetupError{"Pi registers Velto through its package, not an MCP entry"});
    default:
      break;
  }
  return std::unexpected(SetupError{"this agent's MCP entry is not a JSON member"});
}

std::string strip_jsonc(std::string_view text) {
  std::string pass;
  pass.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      pass += c;
      ++i;
      while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          pass += text.substr(i, 2);
          i += 2;
          continue;
        }
        pass += text[i];
        if (text[i++] == '"') break;
      }
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const auto end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      pass += c;
      ++i;
    }
  }
  std::string out;
  out.reserve(pass.size());
  bool in_string = false;
  for (std::size_t i = 0; i < pass.size(); ++i) {
    const char c = pass[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < pass.size()) {
        out += pass[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      const auto next = pass.find_first_not_of(" \t\n\f\r", i + 1);
      if (next != std::string::npos && (pass[next] == ']' || pass[next] == '}')) continue;
    }
    out += c;
  }
  return out;
}

SetupResult<std::string> apply_json_mcp_entry(const fs::path& path, const std::optional<std::string>& old_content,
                                              McpConfigKind kind, std::string_view executable, std::string_view tools) {
  const std::string shown = platform::path_text(path);
  ordered_json root = ordered_json::object();
  if (old_content && !ascii_blank(*old_content)) {
    auto parsed = util::parse_json(is_jsonc_path(path) ? strip_jsonc(*old_content) : *old_content);
    if (!parsed) return std::unexpected(SetupError{"parse " + shown, {parsed.error().message()}});
    root = std::move(*parsed);
    if (!root.is_object()) return std::unexpected(SetupError{shown + " must contain a JSON object"});
  }
  ordered_json* at = &root;
  std::string walked;
  for (auto key : container_path(kind)) {
    if (!walked.empty()) walked += '.';
    walked += key;
    ordered_json& member = (*at)[std::string(key)];
    if (member.is_null()) member = ordered_json::object();
    if (!member.is_object())
      return std::unexpected(SetupError{walked + " in " + shown + " must contain a JSON object"});
    at = &member;
  }
  auto entry = build_mcp_entry(kind, executable, tools);
  if (!entry) return std::unexpected(entry.error());
  (*at)["velto"] = std::move(*entry);
  std::optional<std::string> style;
  if (old_content && util::is_valid_utf8(*old_content)) style = old_content;
  auto text = render_json_keeping_style(style, root);
  if (!text) return std::unexpected(std::move(text.error()).under("serialize " + shown));
  return text;
}

bool is_codex_server_header(std::string_view line) {
  const auto t = util::trim(line);
  return t == "[mcp_servers.velto]" || t == "[mcp_servers.\"velto\"]" || t.starts_with("[mcp_servers.velto.") ||
         t.starts_with("[mcp_servers.\"velto\".");
}

SetupResult<std::string> write_codex_server_table(const std::optional<std::string>& old_content,
                                                  std::string_view executable, std::string_view tools) {
  const std::string old = old_content.value_or("");
  if (!util::is_valid_utf8(old)) return std::unexpected(SetupError{"Codex config is not valid UTF-8"});
  const bool crlf = has_crlf(old);
  const auto lines = split_lines(to_lf(old));
  if (auto refusal = codex_refusal(lines)) return std::unexpected(SetupError{*refusal});
  const std::vector<std::string> wanted{"[mcp_servers.velto]",
                                        "command = " + ordered_json(std::string(executable)).dump(),
                                        "args = [\"mcp\", " + ordered_json(tools_arg(tools)).dump() + "]"};
  // A file that already holds exactly this table keeps it where it stands: moving it to the end
  // would report a change on every run when hook blocks follow it.
  std::vector<std::string> velto_lines;
  std::size_t tables = 0;
  bool inside = false;
  for (const auto& line : lines) {
    if (is_table_header(line)) {
      inside = is_codex_server_header(util::trim(without_toml_comment(line)));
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

SetupResult<std::string> remove_codex_server_table(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::unexpected(SetupError{"Codex config is not valid UTF-8"});
  const bool crlf = has_crlf(text);
  const auto lines = split_lines(to_lf(text));
  bool dropped = false;
  auto kept = strip_codex_hook_tables(drop_codex_server_tables(lines, dropped));
  if (!dropped && kept.size() == lines.size()) return std::string(text);
  if (auto refusal = codex_refusal(lines)) return std::unexpected(SetupError{*refusal});
  std::string out(util::trim_end(join_lines(kept)));
  out += '\n';
  if (crlf) out = util::replace_all(out, "\n", "\r\n");
  return out;
}

SetupResult<std::string> remove_json_server_entry(std::string_view text, McpConfigKind kind, bool jsonc) {
  // A file that never held velto is left byte for byte, whatever its syntax.
  if (!config_text_has_velto(text, kind, jsonc)) return std::string(text);
  auto parsed = util::parse_json(jsonc ? strip_jsonc(text) : std::string(text));
  if (!parsed) return std::unexpected(SetupError{"MCP configuration is not valid JSON", {parsed.error().message()}});
  ordered_json root = std::move(*parsed);
  if (!root.is_object()) return std::string(text);
  bool removed = false;
  if (kind == McpConfigKind::JsonMcpDotServers) {
    // ZCode keeps its hooks in the same file; they go with the server entry.
    if (auto hooks = root.find("hooks"); hooks != root.end() && hooks->is_object()) {
      if (auto events = hooks->find("events"); events != hooks->end() && events->is_object()) {
        removed = strip_velto_hook_groups(*events);
        if (removed && events->empty()) erase_swap(*hooks, "events");
      }
    }
  }
  ordered_json* at = &root;
  for (auto key : container_path(kind)) {
    auto it = at->find(std::string(key));
    if (it == at->end() || !it->is_object()) {
      at = nullptr;
      break;
    }
    at = &*it;
  }
  if (at && at->contains("velto")) {
    erase_swap(*at, "velto");
    removed = true;
  }
  if (!removed) return std::string(text);
  std::optional<std::string> style;
  if (util::is_valid_utf8(text)) style = std::string(text);
  return render_json_keeping_style(style, root);
}

bool config_text_has_velto(std::string_view text, McpConfigKind kind, bool jsonc) {
  if (!util::is_valid_utf8(text)) return true;
  if (is_json_kind(kind)) {
    auto root = parse_object(text, jsonc);
    if (!root) return true;
    return container_holds_velto(*root, kind) ||
           (kind == McpConfigKind::JsonMcpDotServers && zcode_hooks_hold_velto(*root));
  }
  if (kind == McpConfigKind::TomlMcpServers) return text.find("mcp_servers.velto") != std::string_view::npos;
  for (const auto& line : split_lines(text))
    if (util::trim(line) == "# velto-mcp-client (managed by velto setup)") return true;
  return false;
}

bool agent_has_velto_server(std::string_view agent_key, const SetupOptions&) {
  auto agent = parse_agent_id(agent_key);
  if (!agent) return false;
  auto env = setup_environment();
  if (!env) return false;
  if (agent->get().config_kind == McpConfigKind::PiPackage) return pi_local_package_listed(*env);
  const auto paths = resolve_agent_paths(agent->get(), *env);
  auto content = read_optional_file(paths.mcp_config);
  if (!content || !*content) return false;
  const auto kind = agent->get().config_kind;
  if (is_json_kind(kind)) {
    auto root = parse_object(**content, mcp_config_is_jsonc(kind, paths.mcp_config));
    return root && container_holds_velto(*root, kind);
  }
  for (const auto& line : split_lines(**content)) {
    const auto t = util::trim(line);
    if (kind == McpConfigKind::TomlMcpServers ? t == "[mcp_servers.velto]"
                                              : t == "# velto-mcp-client (managed by velto setup)")
      return true;
  }
  return false;
}

namespace {

std::optional<std::string> tools_in_args(const ordered_json& args) {
  if (!args.is_array()) return std::nullopt;
  for (const auto& arg : args)
    if (arg.is_string() && arg.get_ref<const std::string&>().starts_with("--tools="))
      return arg.get<std::string>().substr(8);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> configured_tools(std::string_view agent_key) {
  auto agent = parse_agent_id(agent_key);
  if (!agent) return std::nullopt;
  auto env = setup_environment();
  if (!env) return std::nullopt;
  const auto kind = agent->get().config_kind;
  const auto paths = resolve_agent_paths(agent->get(), *env);
  auto content = read_optional_file(paths.mcp_config);
  if (!content || !*content) return std::nullopt;
  if (is_json_kind(kind)) {
    auto root = parse_object(**content, mcp_config_is_jsonc(kind, paths.mcp_config));
    if (!root || !container_holds_velto(*root, kind)) return std::nullopt;
    const ordered_json* at = &*root;
    for (auto key : container_path(kind)) at = &(*at)[std::string(key)];
    const ordered_json& entry = (*at)["velto"];
    if (!entry.is_object()) return std::nullopt;
    if (auto it = entry.find("args"); it != entry.end())
      if (auto tools = tools_in_args(*it)) return tools;
    if (auto it = entry.find("command"); it != entry.end()) return tools_in_args(*it);
    return std::nullopt;
  }
  if (kind != McpConfigKind::TomlMcpServers) return std::nullopt;
  // The args line of velto's table, as the writer lays it out: the selection ends at its quote.
  bool inside = false;
  for (const auto& line : split_lines(to_lf(**content))) {
    if (is_table_header(line)) {
      inside = util::trim(without_toml_comment(line)) == "[mcp_servers.velto]";
      continue;
    }
    if (!inside) continue;
    const auto code = util::trim(without_toml_comment(line));
    if (!code.starts_with("args")) continue;
    const auto start = code.find("\"--tools=");
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + 9;
    const auto end = code.find('"', from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(code.substr(from, end - from));
  }
  return std::nullopt;
}

}  // namespace velto::setup

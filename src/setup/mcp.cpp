#include "setup/mcp.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

bool ascii_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

std::vector<std::string_view> container_path(McpConfigKind kind) {
  switch (kind) {
    case McpConfigKind::JsonServers: return {"servers"};
    case McpConfigKind::JsonMcpLocal: return {"mcp"};
    case McpConfigKind::JsonMcpDotServers: return {"mcp", "servers"};
    default: return {"mcpServers"};
  }
}

bool is_json_kind(McpConfigKind kind) {
  return kind != McpConfigKind::TomlMcpServers && kind != McpConfigKind::YamlPatch;
}

std::string tools_arg(std::string_view tools) { return "--tools=" + std::string(tools); }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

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
    return std::string("Codex config has a multi-line string that is never closed; setup edits the file by lines "
                       "and cannot tell its tables apart: close the string and run this again");
  return std::nullopt;
}

bool has_crlf(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }
std::string to_lf(std::string_view text) { return util::replace_all(text, "\r\n", "\n"); }
std::string to_crlf(std::string_view text) { return util::replace_all(text, "\n", "\r\n"); }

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

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool is_jsonc_path(const fs::path& path) { return path.extension() == ".jsonc"; }

SetupResult<ordered_json> build_mcp_entry(McpConfigKind kind, std::string_view executable, std::string_view tools) {
  const std::string exe(executable);
  const auto args = ordered_json::array({"mcp", tools_arg(tools)});
  switch (kind) {
    case McpConfigKind::JsonMcpServers: return ordered_json{{"command", exe}, {"args", args}};
    case McpConfigKind::JsonServers:
    case McpConfigKind::JsonMcpDotServers: return ordered_json{{"type", "stdio"}, {"command", exe}, {"args", args}};
    case McpConfigKind::JsonMcpLocal:
      return ordered_json{
          {"type", "local"}, {"command", ordered_json::array({exe, "mcp", tools_arg(tools)})}, {"enabled", true}};
    case McpConfigKind::JsonMcpServersTransport:
      return ordered_json{{"transport", "stdio"}, {"enabled", true}, {"command", exe}, {"args", args}};
    case McpConfigKind::PiPackage:
      return std::unexpected(SetupError{"Pi registers Velto through its package, not an MCP entry"});
    default: break;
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
                                              McpConfigKind kind, std::string_view executable,
                                              std::string_view tools) {
  const std::string shown = platform::path_text(path);
  ordered_json root = ordered_json::object();
  if (old_content && !ascii_blank(*old_content)) {
    auto parsed = util::parse_json(is_jsonc_path(path) ? strip_jsonc(*old_content) : *old_content);
    if (!parsed) return std::unexpected(SetupError{"parse " + shown + "\n  " + parsed.error().message()});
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
    if (!member.is_object()) return std::unexpected(SetupError{walked + " in " + shown + " must contain a JSON object"});
    at = &member;
  }
  auto entry = build_mcp_entry(kind, executable, tools);
  if (!entry) return std::unexpected(entry.error());
  (*at)["velto"] = std::move(*entry);
  std::optional<std::string> style;
  if (old_content && util::is_valid_utf8(*old_content)) style = old_content;
  auto text = render_json_keeping_style(style, root);
  if (!text) return std::unexpected(SetupError{"serialize " + shown + "\n  " + text.error().message});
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
  bool dropped = false;
  std::string kept(util::trim_end(join_lines(drop_codex_server_tables(lines, dropped))));
  const std::string table = "[mcp_servers.velto]\ncommand = " + ordered_json(std::string(executable)).dump() +
                            "\nargs = [\"mcp\", \"" + tools_arg(tools) + "\"]\n";
  std::string text = kept.empty() ? table : kept + "\n\n" + table;
  if (crlf) text = to_crlf(text);
  return text;
}

SetupResult<std::string> remove_codex_server_table(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::unexpected(SetupError{"Codex config is not valid UTF-8"});
  const bool crlf = has_crlf(text);
  const auto lines = split_lines(to_lf(text));
  bool dropped = false;
  auto kept = drop_codex_server_tables(lines, dropped);
  if (!dropped) return std::string(text);
  if (auto refusal = codex_refusal(lines)) return std::unexpected(SetupError{*refusal});
  std::string out(util::trim_end(join_lines(kept)));
  out += '\n';
  if (crlf) out = to_crlf(out);
  return out;
}

SetupResult<std::string> remove_json_server_entry(std::string_view text, McpConfigKind kind, bool jsonc) {
  // A file that never held velto is left byte for byte, whatever its syntax.
  if (!config_text_has_velto(text, kind, jsonc)) return std::string(text);
  auto parsed = util::parse_json(jsonc ? strip_jsonc(text) : std::string(text));
  if (!parsed)
    return std::unexpected(SetupError{"MCP configuration is not valid JSON\n  " + parsed.error().message()});
  ordered_json root = std::move(*parsed);
  if (!root.is_object()) return std::string(text);
  ordered_json* at = &root;
  for (auto key : container_path(kind)) {
    auto it = at->find(std::string(key));
    if (it == at->end() || !it->is_object()) return std::string(text);
    at = &*it;
  }
  if (!at->contains("velto")) return std::string(text);
  // The last member takes velto's place; the others keep theirs.
  ordered_json rebuilt = ordered_json::object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : at->items()) keys.push_back(key);
  const std::string last = keys.back();
  for (const auto& key : keys) {
    if (key == "velto") {
      if (last != "velto") rebuilt[last] = (*at)[last];
    } else if (key != last || last == "velto") {
      rebuilt[key] = (*at)[key];
    }
  }
  *at = std::move(rebuilt);
  std::optional<std::string> style;
  if (util::is_valid_utf8(text)) style = std::string(text);
  return render_json_keeping_style(style, root);
}

bool config_text_has_velto(std::string_view text, McpConfigKind kind, bool jsonc) {
  if (!util::is_valid_utf8(text)) return true;
  if (is_json_kind(kind)) {
    auto root = parse_object(text, jsonc);
    if (!root) return true;
    return container_holds_velto(*root, kind);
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
  if (agent->get().config_kind == McpConfigKind::PiPackage) return false;
  const auto paths = resolve_agent_paths(agent->get(), *env);
  auto content = read_optional_file(paths.mcp_config);
  if (!content || !*content) return false;
  const auto kind = agent->get().config_kind;
  if (is_json_kind(kind)) {
    auto root = parse_object(**content, is_jsonc_path(paths.mcp_config));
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

}  // namespace velto::setup

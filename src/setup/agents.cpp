/*
 * Maps the coding agents that setup knows to the files each one reads, and gathers the machine
 * facts those paths depend on. A table row carries an agent's constants and its path rules as
 * function pointers; resolve_agent_paths calls them with an AgentEnvironment and hands the MCP
 * config path on to the instructions rule. setup_environment fills that environment from the
 * process and leaves an optional directory unset where the rules are to fall back to home.
 * parse_agent_id turns a key into a row. The tables have static storage, so views and references
 * into them stay valid while the program runs.
 */
#include "setup/agents.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "project/detection.hpp"

namespace velto::setup {

namespace fs = std::filesystem;

namespace {

// Row order counts: kFirstThree cuts this list by position, so a row moved or inserted among the
// first three changes which events ZCode gets. SessionStart stands twice because the matcher
// separates a start or clear from a compaction, and each runs its own hook. The last number is the
// timeout in seconds.
constexpr std::array<HookEventSpec, 5> kHookEvents{{
    {"SessionStart", "session-start", "startup|clear", 10},
    {"SessionStart", "post-compaction", "compact", 10},
    {"UserPromptSubmit", "user-prompt-submit", std::nullopt, 5},
    {"SubagentStop", "subagent-stop", std::nullopt, 10},
    {"SessionEnd", "session-stop", std::nullopt, 3},
}};

// Views over kHookEvents, not copies. Both spans are defined ahead of kAgents because its rows
// copy them, and objects in one source file are initialised in the order of their definitions.
const std::span<const HookEventSpec> kAll{kHookEvents};
// Covers both SessionStart rows and UserPromptSubmit; SubagentStop and SessionEnd fall outside.
const std::span<const HookEventSpec> kFirstThree = kAll.first(3);

// An override is used as it stands, with nothing appended; the dot directory is added only under
// home. With home /h and no override this gives /h/.claude, with an override of /c just /c.
fs::path base_c(const AgentEnvironment& e) { return e.claude_config_dir ? *e.claude_config_dir : e.home / ".claude"; }
fs::path base_x(const AgentEnvironment& e) { return e.xdg_config_home ? *e.xdg_config_home : e.home / ".config"; }
fs::path base_d(const AgentEnvironment& e) { return e.dsh_home ? *e.dsh_home : e.home / ".dsh"; }
// The XDG override matters only for Platform::Other, which breaks out of the switch to the last
// return. Windows prefers appdata and otherwise spells out the roaming directory under home; macOS
// builds from home alone.
fs::path base_u(const AgentEnvironment& e) {
  switch (e.platform) {
    case Platform::Windows:
      return (e.appdata ? *e.appdata : e.home / "AppData" / "Roaming") / "Code" / "User";
    case Platform::MacOs:
      return e.home / "Library" / "Application Support" / "Code" / "User";
    case Platform::Other:
      break;
  }
  return base_x(e) / "Code" / "User";
}

// Unlike the other path rules this one looks at the disk, so its answer can change once
// opencode.jsonc appears. A regular .jsonc file wins; in every other case, also when neither file
// exists, the .json name is returned. The error_code overload keeps a failed lookup from throwing.
fs::path opencode_mcp(const AgentEnvironment& e) {
  const fs::path dir = base_x(e) / "opencode";
  std::error_code ec;
  if (fs::is_regular_file(fs::status(dir / "opencode.jsonc", ec))) return dir / "opencode.jsonc";
  return dir / "opencode.json";
}
fs::path opencode_instructions(const AgentEnvironment& e, const fs::path&) {
  return base_x(e) / "opencode" / "AGENTS.md";
}

// The default sits next to the .claude directory, not in it, so base_c cannot be used here. With
// home /h the result is /h/.claude.json while the hooks live in /h/.claude/settings.json; with an
// override of /c both land directly in /c.
fs::path claude_mcp(const AgentEnvironment& e) {
  return (e.claude_config_dir ? *e.claude_config_dir : e.home) / ".claude.json";
}
fs::path claude_instructions(const AgentEnvironment& e, const fs::path&) { return base_c(e) / "CLAUDE.md"; }
fs::path claude_hooks(const AgentEnvironment& e) { return base_c(e) / "settings.json"; }

// ZCode's row uses this rule for the MCP config and for the hook settings, so both kinds of entry
// share one JSON file. Codex does the same with its config.toml.
fs::path zcode_mcp(const AgentEnvironment& e) { return e.home / ".zcode" / "cli" / "config.json"; }
fs::path zcode_instructions(const AgentEnvironment& e, const fs::path&) { return e.home / ".zcode" / "AGENTS.md"; }
fs::path zcode_plugins(const AgentEnvironment& e) { return e.home / ".zcode" / "cli"; }

// Rules built on this follow the MCP config to wherever its own rule put it, so a directory
// override needs handling in one place only.
fs::path beside(const fs::path& mcp, std::string_view name) { return platform::parent_dir(mcp) / name; }
fs::path gemini_mcp(const AgentEnvironment& e) { return e.home / ".gemini" / "settings.json"; }
fs::path gemini_instructions(const AgentEnvironment&, const fs::path& m) { return beside(m, "GEMINI.md"); }

fs::path codex_mcp(const AgentEnvironment& e) { return e.home / ".codex" / "config.toml"; }
// Serves two rows: next to Codex's config it gives .codex/AGENTS.md under home, next to Kilo
// Code's it gives kilo/AGENTS.md under the XDG base.
fs::path agents_md_beside(const AgentEnvironment&, const fs::path& m) { return beside(m, "AGENTS.md"); }
fs::path codex_root(const AgentEnvironment& e) { return e.home / ".codex"; }

fs::path dsh_mcp(const AgentEnvironment& e) { return base_d(e) / "cordis.patch.yml"; }
fs::path dsh_instructions(const AgentEnvironment& e, const fs::path&) { return base_d(e) / "AGENTS.md"; }

fs::path cursor_mcp(const AgentEnvironment& e) { return e.home / ".cursor" / "mcp.json"; }
fs::path cursor_instructions(const AgentEnvironment&, const fs::path& m) {
  return beside(m, "velto-memory-protocol.md");
}

fs::path windsurf_mcp(const AgentEnvironment& e) { return e.home / ".codeium" / "windsurf" / "mcp_config.json"; }
fs::path windsurf_instructions(const AgentEnvironment&, const fs::path& m) {
  return platform::parent_dir(m) / "memories" / "global_rules.md";
}

fs::path vscode_mcp(const AgentEnvironment& e) { return base_u(e) / "mcp.json"; }
fs::path vscode_instructions(const AgentEnvironment&, const fs::path& m) {
  return platform::parent_dir(m) / "prompts" / "velto.instructions.md";
}

fs::path kilo_mcp(const AgentEnvironment& e) { return base_x(e) / "kilo" / "opencode.json"; }

fs::path qwen_mcp(const AgentEnvironment& e) { return e.home / ".qwen" / "settings.json"; }
fs::path qwen_instructions(const AgentEnvironment&, const fs::path& m) { return beside(m, "QWEN.md"); }

fs::path kiro_mcp(const AgentEnvironment& e) { return e.home / ".kiro" / "settings" / "mcp.json"; }
fs::path kiro_instructions(const AgentEnvironment& e, const fs::path&) {
  return e.home / ".kiro" / "steering" / "velto.md";
}

fs::path antigravity_mcp(const AgentEnvironment& e) { return e.home / ".gemini" / "config" / "mcp_config.json"; }
// This is the same path gemini_instructions arrives at, .gemini/GEMINI.md under home, although the
// two MCP configs differ. A change to the instructions of one agent is therefore seen by the
// other.
fs::path antigravity_instructions(const AgentEnvironment& e, const fs::path&) {
  return e.home / ".gemini" / "GEMINI.md";
}

fs::path pi_mcp(const AgentEnvironment& e) { return pi_agent_dir(e) / "mcp.json"; }

fs::path command_code_mcp(const AgentEnvironment& e) { return e.home / ".commandcode" / "mcp.json"; }
fs::path command_code_instructions(const AgentEnvironment& e, const fs::path&) {
  return e.home / ".commandcode" / "AGENTS.md";
}

// Front matter for the Copilot instruction file: the ** pattern applies the instructions to every
// file. It ends in a newline so that the text can follow directly.
constexpr std::string_view kCopilotPreamble = "---\napplyTo: \"**\"\n---\n";

using K = McpConfigKind;
// One row per agent; its place is its place in every listing.
const AgentSpec kAgents[] = {
    {
        .id = "opencode",
        .display_name = "OpenCode",
        .hook_events = kAll,
        .instructions_path = opencode_instructions,
        .mcp_config_path = opencode_mcp,
        .config_kind = K::JsonMcpLocal,
    },
    {
        .id = "claude-code",
        .display_name = "Claude Code",
        .hook_events = kAll,
        .instructions_path = claude_instructions,
        .hook_settings_path = claude_hooks,
        .plugin_root = base_c,
        .mcp_config_path = claude_mcp,
        .config_kind = K::JsonMcpServers,
    },
    {
        .id = "zcode",
        .display_name = "ZCode",
        .hook_events = kFirstThree,
        .instructions_path = zcode_instructions,
        .hook_settings_path = zcode_mcp,
        .plugin_root = zcode_plugins,
        .mcp_config_path = zcode_mcp,
        .config_kind = K::JsonMcpDotServers,
    },
    {
        .id = "gemini-cli",
        .display_name = "Gemini CLI",
        .hook_events = kAll,
        .instructions_path = gemini_instructions,
        .mcp_config_path = gemini_mcp,
        .config_kind = K::JsonMcpServers,
    },
    {
        .id = "codex",
        .display_name = "Codex",
        .hook_events = kAll,
        .instructions_path = agents_md_beside,
        .hook_settings_path = codex_mcp,
        .plugin_root = codex_root,
        .mcp_config_path = codex_mcp,
        .config_kind = K::TomlMcpServers,
    },
    {
        .id = "deepseek-harness",
        .display_name = "DeepSeek Harness",
        .hook_events = kAll,
        .instructions_path = dsh_instructions,
        .mcp_config_path = dsh_mcp,
        .config_kind = K::YamlPatch,
    },
    {
        .id = "cursor",
        .display_name = "Cursor",
        .hook_events = kAll,
        .instructions_path = cursor_instructions,
        .mcp_config_path = cursor_mcp,
        .config_kind = K::JsonMcpServers,
        .dedicated_instruction_file = true,
    },
    {
        .id = "windsurf",
        .display_name = "Windsurf",
        .hook_events = kAll,
        .instructions_path = windsurf_instructions,
        .mcp_config_path = windsurf_mcp,
        .config_kind = K::JsonMcpServers,
    },
    {
        .id = "vscode-copilot",
        .display_name = "VS Code Copilot",
        .instruction_preamble = kCopilotPreamble,
        .hook_events = kAll,
        .instructions_path = vscode_instructions,
        .mcp_config_path = vscode_mcp,
        .config_kind = K::JsonServers,
        .dedicated_instruction_file = true,
    },
    {
        .id = "kilocode",
        .display_name = "Kilo Code",
        .hook_events = kAll,
        .instructions_path = agents_md_beside,
        .mcp_config_path = kilo_mcp,
        .config_kind = K::JsonMcpLocal,
    },
    {
        .id = "qwen",
        .display_name = "Qwen",
        .hook_events = kAll,
        .instructions_path = qwen_instructions,
        .mcp_config_path = qwen_mcp,
        .config_kind = K::JsonMcpServers,
    },
    {
        .id = "kiro",
        .display_name = "Kiro",
        .hook_events = kAll,
        .instructions_path = kiro_instructions,
        .mcp_config_path = kiro_mcp,
        .config_kind = K::JsonMcpServers,
        .dedicated_instruction_file = true,
    },
    {
        .id = "antigravity",
        .display_name = "Antigravity",
        .hook_events = kAll,
        .instructions_path = antigravity_instructions,
        .mcp_config_path = antigravity_mcp,
        .config_kind = K::JsonMcpServers,
    },
    {
        .id = "pi",
        .display_name = "Pi",
        .hook_events = kAll,
        .mcp_config_path = pi_mcp,
        .config_kind = K::PiPackage,
    },
    {
        .id = "command-code",
        .display_name = "Command Code",
        .hook_events = kAll,
        .instructions_path = command_code_instructions,
        .mcp_config_path = command_code_mcp,
        .config_kind = K::JsonMcpServersTransport,
    },
};

// A relative value is treated like a missing one, because it would point somewhere else with each
// working directory. The caller then falls back to its default without an error.
std::optional<fs::path> absolute_env(const char* name) {
  auto value = platform::non_empty_env(name);
  if (!value) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::string must_be_absolute(std::string_view kind, const fs::path& path) {
  return std::string(kind) + " must be absolute, got " + platform::path_text(path);
}

}  // namespace

// The extern declarations in the header give these two external linkage; a const at namespace
// scope would otherwise be private to this source file.
const std::span<const HookEventSpec> HOOK_EVENTS{kHookEvents};
const std::span<const AgentSpec> AGENT_TABLE{kAgents};

// The match is exact, case included. The returned reference points into the static table, so
// callers may keep it.
std::expected<std::reference_wrapper<const AgentSpec>, std::string> parse_agent_id(std::string_view key) {
  for (const auto& agent : AGENT_TABLE)
    if (agent.id == key) return std::cref(agent);
  std::string list;
  for (const auto& agent : AGENT_TABLE) {
    if (!list.empty()) list += ", ";
    list += agent.id;
  }
  // Dumping the key as a JSON string adds the quotes and escapes control characters. The replace
  // handler matters for a key that is not valid UTF-8, on which the default strict handler would
  // throw instead of letting the error be returned.
  const std::string quoted =
      nlohmann::json(std::string(key)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::unexpected("unknown agent " + quoted + "; supported agents: " + list);
}

// The MCP path has to come first because instruction rules may derive theirs from it. A null rule
// leaves its optional empty: for Pi both instructions and hook_settings stay unset.
AgentPaths resolve_agent_paths(const AgentSpec& agent, const AgentEnvironment& env) {
  AgentPaths paths;
  paths.mcp_config = agent.mcp_config_path(env);
  if (agent.instructions_path) paths.instructions = agent.instructions_path(env, paths.mcp_config);
  if (agent.hook_settings_path) paths.hook_settings = agent.hook_settings_path(env);
  return paths;
}

// Follows table order, and the ordered JSON type keeps slug ahead of display_name in each object.
nlohmann::ordered_json agents_as_json() {
  auto list = nlohmann::ordered_json::array();
  for (const auto& agent : AGENT_TABLE)
    list.push_back({{"slug", std::string(agent.id)}, {"display_name", std::string(agent.display_name)}});
  return list;
}

// Fits a row whose instructions_path is null, as Pi's is.
std::string no_instruction_file_error(const AgentSpec& agent) {
  return std::string(agent.display_name) + " has no instruction file; it receives the memory protocol at runtime";
}

// Fits a row whose hook_settings_path is null. The hook_events span is no guide to that: Cursor's
// row lists all events and still has no settings rule.
std::string no_hooks_error(const AgentSpec& agent) {
  return std::string(agent.display_name) + " does not support Velto lifecycle hooks yet";
}

fs::path pi_agent_dir(const AgentEnvironment& env) {
  return env.pi_coding_agent_dir ? *env.pi_coding_agent_dir : env.home / ".pi" / "agent";
}

// Swaps a path inside a versioned install tree for the entry point beside that tree, so that the
// location no longer names a version. For example /opt/x/Cellar/velto/1.2/bin/velto becomes
// /opt/x/bin/velto, and /opt/x/installs/velto/1.2/velto becomes /opt/x/shims/velto. The input
// comes back unchanged when it has no file name, no such directory, or no file at the new place.
fs::path stable_executable_location(const fs::path& executable) {
  if (!executable.has_filename()) return executable;
  std::vector<fs::path> parts(executable.begin(), executable.end());
  // The bound asks for at least two components after the directory name, so a file lying directly
  // in installs or Cellar does not count.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    const std::string name = parts[i].string();
    if (name != "installs" && name != "Cellar") continue;
    fs::path candidate;
    for (std::size_t j = 0; j < i; ++j) candidate /= parts[j];
    candidate /= name == "installs" ? "shims" : "bin";
    candidate /= executable.filename();
    std::error_code ec;
    // The first matching directory decides, with no look at later ones. status follows symlinks,
    // so a dangling link counts as missing and the original path is kept.
    const auto found = fs::status(candidate, ec);
    return ec || !fs::exists(found) ? executable : candidate;
  }
  return executable;
}

// Home and executable are required and end the call with an error; the other directories are
// optional and simply stay unset.
SetupResult<AgentEnvironment> setup_environment() {
  AgentEnvironment env;
  auto home = platform::home_dir();
  if (!home) return std::unexpected(SetupError{home.error().message});
  if (!home->is_absolute()) return std::unexpected(SetupError{must_be_absolute("home directory", *home)});
  env.home = *home;
  env.xdg_config_home = absolute_env("XDG_CONFIG_HOME");
  env.appdata = absolute_env("APPDATA");

  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(SetupError{"resolve the Velto executable", {ec.message()}});
  if (!exe.is_absolute()) return std::unexpected(SetupError{must_be_absolute("Velto executable", exe)});
  // Resolves remaining links so that the component search below sees the real install tree. A
  // failure here is not fatal: the absolute link target read above is kept.
  if (auto canonical = fs::canonical(exe, ec); !ec) exe = canonical;
  exe = fs::path(project::strip_verbatim_prefix(exe.string()));
  env.executable = stable_executable_location(exe);

  env.claude_config_dir = absolute_env("CLAUDE_CONFIG_DIR");
  env.dsh_home = absolute_env("DSH_HOME");
  env.pi_coding_agent_dir = absolute_env("PI_CODING_AGENT_DIR");
#if defined(_WIN32)
  env.platform = Platform::Windows;
#elif defined(__APPLE__)
  env.platform = Platform::MacOs;
#else
  env.platform = Platform::Other;
#endif
  return env;
}

}  // namespace velto::setup

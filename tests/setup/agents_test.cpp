/*
 * Checks how supported agents are looked up and where their files live. parse_agent_id turns a key
 * into an agent description, and resolve_agent_paths combines that with an AgentEnvironment into
 * the paths of the server entry, instructions and hooks. Most tests build the environment by hand
 * through env_at, so they do not depend on the machine. The SetupEnvironment tests instead read
 * real process variables under ScopedEnv, or lay out an install tree in a temporary directory.
 */
#include "setup/agents.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::setup {
namespace agents_test {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Fills in only the home and the executable. The override directories and the platform keep their
// defaults, and a test that needs others sets them on the returned copy.
AgentEnvironment env_at(const fs::path& home) {
  AgentEnvironment env;
  env.home = home;
  env.executable = "/usr/bin/velto";
  return env;
}

TEST(SetupAgents, UnknownKeysListEveryAgentInOrder) {
  // Keys must match exactly: a different case, a leading blank or a shortened name is refused and
  // not corrected.
  for (std::string_view key : {"Claude-Code", " claude-code", "vscode", "a\"b"}) {
    auto found = parse_agent_id(key);
    ASSERT_FALSE(found) << key;
    // The key is quoted as a JSON string, so a quote inside it arrives escaped and the end of the
    // key stays visible.
    EXPECT_EQ(found.error(), "unknown agent " + nlohmann::json(std::string(key)).dump() +
                                 "; supported agents: opencode, claude-code, zcode, gemini-cli, codex, "
                                 "deepseek-harness, cursor, windsurf, vscode-copilot, kilocode, qwen, kiro, "
                                 "antigravity, pi, command-code");
  }
  EXPECT_EQ(parse_agent_id("a\"b").error().substr(0, 20), R"(unknown agent "a\"b")");
  ASSERT_TRUE(parse_agent_id("kiro"));
  EXPECT_EQ(parse_agent_id("kiro")->get().display_name, "Kiro");
}

TEST(SetupAgents, ListingFollowsTableOrder) {
  const auto list = agents_as_json();
  ASSERT_EQ(list.size(), AGENT_TABLE.size());
  // The dump also fixes the order of the fields. A JSON object sorted by key would put
  // display_name before slug.
  EXPECT_EQ(list.front().dump(), R"({"slug":"opencode","display_name":"OpenCode"})");
  EXPECT_EQ(list.back()["slug"], "command-code");
}

struct PathCase {
  std::string agent;
  std::string mcp;
  std::string instructions;  // empty: none
  std::string hooks;         // empty: none
};

TEST(SetupAgents, PathsUnderTheHomeDirectory) {
  // zcode and codex keep their hooks in the same file as the server entry, so edits of one part
  // must preserve the other. gemini-cli and antigravity likewise share one instructions file.
  const std::vector<PathCase> cases{
      {"opencode", ".config/opencode/opencode.json", ".config/opencode/AGENTS.md", ""},
      {"claude-code", ".claude.json", ".claude/CLAUDE.md", ".claude/settings.json"},
      {"zcode", ".zcode/cli/config.json", ".zcode/AGENTS.md", ".zcode/cli/config.json"},
      {"gemini-cli", ".gemini/settings.json", ".gemini/GEMINI.md", ""},
      {"codex", ".codex/config.toml", ".codex/AGENTS.md", ".codex/config.toml"},
      {"deepseek-harness", ".dsh/cordis.patch.yml", ".dsh/AGENTS.md", ""},
      {"cursor", ".cursor/mcp.json", ".cursor/velto-memory-protocol.md", ""},
      {"windsurf", ".codeium/windsurf/mcp_config.json", ".codeium/windsurf/memories/global_rules.md", ""},
      {"vscode-copilot", ".config/Code/User/mcp.json", ".config/Code/User/prompts/velto.instructions.md", ""},
      {"kilocode", ".config/kilo/opencode.json", ".config/kilo/AGENTS.md", ""},
      {"qwen", ".qwen/settings.json", ".qwen/QWEN.md", ""},
      {"kiro", ".kiro/settings/mcp.json", ".kiro/steering/velto.md", ""},
      {"antigravity", ".gemini/config/mcp_config.json", ".gemini/GEMINI.md", ""},
      {"pi", ".pi/agent/mcp.json", "", ""},
      {"command-code", ".commandcode/mcp.json", ".commandcode/AGENTS.md", ""},
  };
  // An agent added to the table without a row here fails at once.
  ASSERT_EQ(cases.size(), AGENT_TABLE.size());
  const fs::path home = "/h";
  for (const auto& c : cases) {
    const auto paths = resolve_agent_paths(parse_agent_id(c.agent)->get(), env_at(home));
    EXPECT_EQ(paths.mcp_config, home / c.mcp) << c.agent;
    // The empty case is compared with an empty path, because "/h" / "" is "/h/" and not an empty
    // path.
    EXPECT_EQ(paths.instructions.value_or(""), c.instructions.empty() ? fs::path() : home / c.instructions) << c.agent;
    EXPECT_EQ(paths.hook_settings.value_or(""), c.hooks.empty() ? fs::path() : home / c.hooks) << c.agent;
  }
  EXPECT_EQ(parse_agent_id("zcode")->get().hook_events.size(), 3u);
  EXPECT_EQ(parse_agent_id("codex")->get().hook_events.size(), 5u);
  EXPECT_EQ(HOOK_EVENTS[0].matcher.value_or(""), "startup|clear");
}

TEST(SetupAgents, EnvironmentDirectoriesMoveTheFiles) {
  auto env = env_at("/h");
  env.claude_config_dir = "/q";
  env.xdg_config_home = "/x";
  env.dsh_home = "/d";
  env.pi_coding_agent_dir = "/p";
  auto claude = resolve_agent_paths(parse_agent_id("claude-code")->get(), env);
  EXPECT_EQ(claude.mcp_config, "/q/.claude.json");
  EXPECT_EQ(*claude.instructions, "/q/CLAUDE.md");
  EXPECT_EQ(*claude.hook_settings, "/q/settings.json");
  EXPECT_EQ(parse_agent_id("claude-code")->get().plugin_root(env), "/q");
  EXPECT_EQ(resolve_agent_paths(parse_agent_id("opencode")->get(), env).mcp_config, "/x/opencode/opencode.json");
  EXPECT_EQ(resolve_agent_paths(parse_agent_id("vscode-copilot")->get(), env).mcp_config, "/x/Code/User/mcp.json");
  EXPECT_EQ(resolve_agent_paths(parse_agent_id("deepseek-harness")->get(), env).mcp_config, "/d/cordis.patch.yml");
  EXPECT_EQ(resolve_agent_paths(parse_agent_id("pi")->get(), env).mcp_config, "/p/mcp.json");
  // xdg_config_home is still "/x" here, yet the Windows and macOS paths start from the home again.
  env.platform = Platform::Windows;
  EXPECT_EQ(resolve_agent_paths(parse_agent_id("vscode-copilot")->get(), env).mcp_config,
            "/h/AppData/Roaming/Code/User/mcp.json");
  env.platform = Platform::MacOs;
  EXPECT_EQ(resolve_agent_paths(parse_agent_id("vscode-copilot")->get(), env).mcp_config,
            "/h/Library/Application Support/Code/User/mcp.json");
}

TEST(SetupAgents, OpenCodeTakesTheJsoncFileOnlyWhenItIsAFile) {
  TempDir home;
  const auto dir = home.path() / ".config" / "opencode";
  // Creates a directory with the name of the file, so a check for mere existence would wrongly
  // choose it.
  fs::create_directories(dir / "opencode.jsonc");
  const auto& opencode = parse_agent_id("opencode")->get();
  EXPECT_EQ(resolve_agent_paths(opencode, env_at(home.path())).mcp_config, dir / "opencode.json");
  fs::remove(dir / "opencode.jsonc");
  // The temporary stream closes at the end of the statement, so the regular file is complete
  // before the paths are resolved.
  std::ofstream(dir / "opencode.jsonc") << "{}";
  EXPECT_EQ(resolve_agent_paths(opencode, env_at(home.path())).mcp_config, dir / "opencode.jsonc");
}

// An override that is relative or empty counts as not set, and the default under the home applies,
// as pi_agent_dir shows for an absent one. The home has no fallback, so a relative one is an error
// that quotes the value.
TEST(SetupEnvironment, RelativeDirectoriesAreIgnoredAndARelativeHomeFails) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv x("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv c("CLAUDE_CONFIG_DIR", "");
  ScopedEnv d("DSH_HOME", "/abs/dsh");
  ScopedEnv p("PI_CODING_AGENT_DIR", std::nullopt);
  auto env = setup_environment();
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->home, home.path());
  EXPECT_FALSE(env->xdg_config_home);
  EXPECT_FALSE(env->claude_config_dir);
  EXPECT_EQ(env->dsh_home.value_or(""), "/abs/dsh");
  EXPECT_EQ(pi_agent_dir(*env), home.path() / ".pi" / "agent");
  EXPECT_TRUE(env->executable.is_absolute());
  EXPECT_TRUE(fs::exists(env->executable));

  ScopedEnv relative("HOME", "some/home");
  auto failed = setup_environment();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "home directory must be absolute, got some/home");
}

TEST(SetupEnvironment, StableLocationReplacesVersionedInstallTrees) {
  TempDir root;
  // This file is never created: the result depends on the path's components and on whether the
  // stable location exists.
  const auto exe = root.path() / "Cellar" / "velto" / "1.2.0" / "bin" / "velto";
  EXPECT_EQ(stable_executable_location(exe), exe);  // no bin/velto yet
  fs::create_directories(root.path() / "bin");
  std::ofstream(root.path() / "bin" / "velto") << "";
  // The part from Cellar onward is dropped and bin/velto put in its place, which gives a path
  // without the version number. Before bin/velto existed, the input came back unchanged.
  EXPECT_EQ(stable_executable_location(exe), root.path() / "bin" / "velto");

  fs::create_directories(root.path() / "shims");
  std::ofstream(root.path() / "shims" / "velto") << "";
  // The first qualifying component wins; one followed only by the file name does not qualify.
  EXPECT_EQ(stable_executable_location(root.path() / "installs" / "v" / "Cellar" / "x" / "velto"),
            root.path() / "shims" / "velto");
  EXPECT_EQ(stable_executable_location(root.path() / "installs" / "velto"), root.path() / "installs" / "velto");
  // Component names are matched by case, so "Installs" is an ordinary directory.
  EXPECT_EQ(stable_executable_location(root.path() / "Installs" / "v" / "velto"),
            root.path() / "Installs" / "v" / "velto");
}

}  // namespace agents_test
}  // namespace velto::setup

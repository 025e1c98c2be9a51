/*
 * Checks two listings built from agents' configuration files under a temporary home: where velto's
 * hooks are registered and what stops them, and which configured programs no longer exist. Each
 * test writes small files in the agents' own formats, runs the listing and compares rows, messages
 * and JSON. The environment is redirected so that the real user's configuration cannot affect the
 * result.
 */
#include "setup/status.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::setup {
namespace status_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ScopedEnv;

// Creates missing parent directories and replaces any earlier content, so a test can rewrite one
// file step by step. Binary mode keeps the bytes as given.
void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A new fixture object is built for each test, so files written by one are not seen by the next.
class AgentListings : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path(); }
  // Returns a reference into rows, so the vector must outlive its use. A temporary is fine when
  // the field is read in the same statement.
  const AgentStatus& status(const std::vector<AgentStatus>& rows, std::string_view agent) {
    for (const auto& row : rows)
      if (row.agent == agent) return row;
    ADD_FAILURE() << "no row for " << agent;
    // A reference must be returned even after the failure is recorded, which requires at least one
    // row.
    return rows.front();
  }

  // Must be declared before the environment members: members are built in order and home_ reads
  // this path. Destruction runs in reverse, so the directory goes last.
  testing::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()}, xdg_{"XDG_CONFIG_HOME", std::nullopt},
      claude_{"CLAUDE_CONFIG_DIR", std::nullopt}, dsh_{"DSH_HOME", std::nullopt},
      pi_{"PI_CODING_AGENT_DIR", std::nullopt};
};

const std::string kClaudeHooks =
    R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "\"/gone/velto\" hook session-start"}]}]}})";

TEST_F(AgentListings, StatusNamesWhereHooksAreAndWhatStopsThem) {
  auto rows = list_agent_status({});
  // The three agents are listed even when nothing is installed; absent details are simply left out
  // of the JSON.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(serialize_agent_statuses(rows)->dump(),
            R"([{"agent":"claude-code","display_name":"Claude Code"},{"agent":"zcode","display_name":"ZCode"},)"
            R"({"agent":"codex","display_name":"Codex"}])");

  // ZCode switched off with nothing of velto's is not velto's problem.
  put_file(home() / ".zcode/cli/config.json", R"({"hooks": {"enabled": false}})");
  EXPECT_FALSE(status(list_agent_status({}), "zcode").issue);

  put_file(home() / ".claude/settings.json", kClaudeHooks);
  // This file lacks the usual hook structure, yet naming a velto hook command is enough for it to
  // count as the bundled registration.
  put_file(home() / ".claude/plugins/cache/m/velto/1.0/hooks/hooks.json", R"({"c": "velto hook session-start"})");
  put_file(
      home() / ".zcode/cli/config.json",
      R"({"hooks": {"enabled": false, "events": {"SessionStart": [{"hooks": [{"command": "velto hook session-start"}]}]}}})");
  put_file(home() / ".codex/config.toml", "[[hooks.SessionStart.hooks]]\ncommand = \"velto hook session-start\"\n");
  rows = list_agent_status({});
  const auto& claude = status(rows, "claude-code");
  EXPECT_EQ(claude.configured, home() / ".claude/settings.json");
  EXPECT_EQ(claude.bundled, home() / ".claude/plugins/cache/m/velto/1.0/hooks/hooks.json");
  // The issue needs both places at once: with settings and plugin each registering the hooks,
  // every one of them fires twice.
  EXPECT_EQ(claude.issue,
            "Claude Code runs every Velto hook twice: they are registered both by the plugin bundle and "
            "by `velto setup claude-code --hooks`. Remove the plugin, or run `velto setup claude-code "
            "--uninstall`.");
  // The switch is off as in the earlier check, but now there is a velto group it disables, so it
  // becomes an issue.
  EXPECT_EQ(status(rows, "zcode").issue, "ZCode has hooks installed but " +
                                             (home() / ".zcode/cli/config.json").string() +
                                             " sets hooks.enabled to false, so none of them run. Set it back to true "
                                             "there.");
  EXPECT_TRUE(status(rows, "codex").issue->starts_with("Codex has hooks installed but has not been told to trust"));

  // Any mention of a trusted hash counts, even in a comment.
  put_file(home() / ".codex/config.toml",
           "# trusted_hash = \"x\"\n[[hooks.SessionStart.hooks]]\ncommand = \"velto hook session-start\"\n");
  EXPECT_FALSE(status(list_agent_status({}), "codex").issue);
}

TEST_F(AgentListings, CommandsNameOnlyAbsoluteProgramsThatAreGone) {
  // Here the command is an array whose first element is the program, and the comment after the
  // JSON must not stop the file from being read.
  put_file(home() / ".config/opencode/opencode.json",
           R"({"mcp": {"velto": {"type": "local", "command": ["/gone/oc/velto", "mcp"]}}} // kept)");
  put_file(home() / ".claude.json", R"({"mcpServers": {"velto": {"command": "/gone/velto"}}})");
  put_file(home() / ".claude/settings.json", kClaudeHooks);
  // A bare name is looked up through PATH, so it is not reported. The next file names /bin/sh,
  // which exists, so it is not reported either.
  put_file(home() / ".gemini/settings.json", R"({"mcpServers": {"velto": {"command": "velto"}}})");
  put_file(home() / ".qwen/settings.json", R"({"mcpServers": {"velto": {"command": "/bin/sh"}}})");
  // The file holds a doubled backslash, which TOML reads as one: the path is /gone/co\dex/velto.
  // The hook command must be unquoted and cut before its arguments to get the program.
  put_file(home() / ".codex/config.toml",
           "[mcp_servers.velto]\ncommand = \"/gone/co\\\\dex/velto\"\n\n[[hooks.Stop.hooks]]\n"
           "command = \"\\\"/gone/hook/velto\\\" hook session-stop\"\n");
  // In a single-quoted YAML string two quotes stand for one, so the program is /gone/it's/velto.
  put_file(home() / ".dsh/cordis.patch.yml", "- insert:\n      config:\n        command: '/gone/it''s/velto'\n");

  const auto rows = list_agent_commands({});
  std::vector<std::string> seen;
  for (const auto& row : rows)
    seen.push_back(row.agent + " " + row.command.string() + " " + row.config.lexically_relative(home()).string());
  // There is one row per place that names a program: claude-code appears twice with the same path,
  // and codex twice from one file.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "opencode /gone/oc/velto .config/opencode/opencode.json",
                      "claude-code /gone/velto .claude.json",
                      "claude-code /gone/velto .claude/settings.json",
                      "codex /gone/co\\dex/velto .codex/config.toml",
                      "codex /gone/hook/velto .codex/config.toml",
                      "deepseek-harness /gone/it's/velto .dsh/cordis.patch.yml",
                  }));
  // Row 1 is the claude-code entry from .claude.json, the second in the list above.
  EXPECT_EQ(missing_command_issue(rows[1]),
            "Claude Code is configured to run /gone/velto, which is not there; " + (home() / ".claude.json").string() +
                " names it. Run `velto setup claude-code` from a current install to write the right path.");
  EXPECT_EQ((*serialize_agent_commands({rows[1]}))[0].dump(),
            R"({"agent":"claude-code","display_name":"Claude Code","config":")" + (home() / ".claude.json").string() +
                R"(","command":"/gone/velto"})");
  // The byte 0xff cannot occur in UTF-8, so the path cannot be written as JSON and the caller gets
  // an error result.
  EXPECT_EQ(serialize_agent_commands({{"/x", "/\xff", "a", "A"}}).error().message,
            "path contains invalid UTF-8 characters");
}

}  // namespace status_test
}  // namespace velto::setup

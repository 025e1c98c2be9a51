#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_sandbox.hpp"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SetupCommand : public ::testing::Test {
 protected:
  VeltoRun setup(std::vector<std::string> args) {
    args.insert(args.begin(), "setup");
    RunOptions options;
    for (const char* name : {"XDG_CONFIG_HOME", "APPDATA", "CLAUDE_CONFIG_DIR", "DSH_HOME", "PI_CODING_AGENT_DIR"})
      options.env.emplace_back(name, std::nullopt);
    return sandbox.run(args, options);
  }
  ordered_json plan(std::vector<std::string> args) {
    auto run = setup(std::move(args));
    EXPECT_EQ(run.status, 0) << run.err;
    return ordered_json::parse(run.out, nullptr, false);
  }
  std::vector<std::string> changes(const ordered_json& p) {
    std::vector<std::string> out;
    for (const auto& a : p["actions"]) out.push_back(a["kind"].get<std::string>() + ":" + a["change"].get<std::string>());
    return out;
  }
  CliSandbox sandbox;
};

struct AgentFile {
  std::string agent;
  std::string mcp;      // under HOME
  std::string user;     // the user's own content of that file
  std::string instructions;
};

const std::vector<AgentFile> kAgents{
    {"opencode", ".config/opencode/opencode.json", "{\n  \"mcp\": {\n    \"mine\": {}\n  }\n}\n", ".config/opencode/AGENTS.md"},
    {"claude-code", ".claude.json", "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {}\n}\n", ".claude/CLAUDE.md"},
    {"zcode", ".zcode/cli/config.json", "{\n  \"mcp\": {\n    \"servers\": {}\n  }\n}\n", ".zcode/AGENTS.md"},
    {"gemini-cli", ".gemini/settings.json", "{\n    \"mcpServers\": {\n        \"x\": 1\n    }\n}\n", ".gemini/GEMINI.md"},
    {"codex", ".codex/config.toml", "model = \"o3\"\n\n[profiles.w]\nmodel = \"x\"\n", ".codex/AGENTS.md"},
    {"cursor", ".cursor/mcp.json", "{\r\n  \"mcpServers\": {}\r\n}\r\n", ".cursor/velto-memory-protocol.md"},
    {"windsurf", ".codeium/windsurf/mcp_config.json", "{\n\t\"a\": [],\n\t\"mcpServers\": {}\n}\n", ".codeium/windsurf/memories/global_rules.md"},
    {"vscode-copilot", ".config/Code/User/mcp.json", "{\n  \"servers\": {\n    \"other\": {}\n  }\n}\n",
     ".config/Code/User/prompts/velto.instructions.md"},
    {"kilocode", ".config/kilo/opencode.json", "{\n  \"mcp\": {}\n}\n", ".config/kilo/AGENTS.md"},
    {"qwen", ".qwen/settings.json", "{\n  \"k\": null,\n  \"mcpServers\": {\n    \"m\": 1\n  }\n}\n", ".qwen/QWEN.md"},
    {"kiro", ".kiro/settings/mcp.json", "{\n  \"mcpServers\": {\n    \"a\": {}\n  }\n}\n", ".kiro/steering/velto.md"},
    {"antigravity", ".gemini/config/mcp_config.json", "{\n  \"z\": 0,\n  \"mcpServers\": {}\n}\n", ".gemini/GEMINI.md"},
    {"command-code", ".commandcode/mcp.json", "{\n  \"mcpServers\": {}\n}\n", ".commandcode/AGENTS.md"},
};

TEST_F(SetupCommand, InstallAgainAndRemoveGiveTheUsersBytesBack) {
  for (const auto& a : kAgents) {
    SCOPED_TRACE(a.agent);
    const auto mcp = sandbox.home() / a.mcp;
    const auto instructions = sandbox.home() / a.instructions;
    // A missing file is created; removal leaves the agent's file without velto.
    EXPECT_EQ(changes(plan({a.agent})), std::vector<std::string>{"mcp_configuration:create"});
    EXPECT_TRUE(fs::exists(mcp));
    EXPECT_EQ(changes(plan({a.agent, "--uninstall"})), std::vector<std::string>{"mcp_configuration:update"});

    // The user's own file, with instructions of their own.
    put(mcp, a.user);
    put(instructions, "# my rules\n");
    auto dry = plan({a.agent, "--instructions", "--dry-run"});
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(changes(dry), (std::vector<std::string>{"mcp_configuration:update", "instructions:update"}));
    EXPECT_EQ(slurp(mcp), a.user);
    EXPECT_EQ(slurp(instructions), "# my rules\n");

    auto first = plan({a.agent, "--instructions"});
    EXPECT_EQ(first["agent"], a.agent);
    EXPECT_EQ(first["actions"][0]["path"], mcp.string());
    EXPECT_EQ(changes(first), (std::vector<std::string>{"mcp_configuration:update", "instructions:update"}));
    EXPECT_NE(slurp(mcp).find("--tools=agent"), std::string::npos);
    EXPECT_NE(slurp(instructions).find("# my rules\n\n<!-- BEGIN VELTO MEMORY PROTOCOL"), std::string::npos);
    EXPECT_EQ(changes(plan({a.agent, "--instructions"})),
              (std::vector<std::string>{"mcp_configuration:unchanged", "instructions:unchanged"}));

    plan({a.agent, "--uninstall"});
    EXPECT_EQ(slurp(mcp), a.user);
    EXPECT_EQ(slurp(instructions), "# my rules\n");
    fs::remove(instructions);
  }
}

TEST_F(SetupCommand, DedicatedInstructionFilesGoAndSharedOnesStay) {
  // VS Code's own file holds only the front matter and the block: removal deletes it.
  plan({"vscode-copilot", "--instructions"});
  const auto vscode = sandbox.home() / ".config/Code/User/prompts/velto.instructions.md";
  EXPECT_TRUE(slurp(vscode).starts_with("---\napplyTo: \"**\"\n---\n\n<!-- BEGIN"));
  auto removed = plan({"vscode-copilot", "--uninstall"});
  EXPECT_EQ(changes(removed), (std::vector<std::string>{"mcp_configuration:update", "instructions:removed"}));
  EXPECT_FALSE(fs::exists(vscode));

  // Gemini CLI and Antigravity share GEMINI.md: the block stays while the other still has velto.
  plan({"gemini-cli", "--instructions"});
  plan({"antigravity", "--instructions"});
  auto kept = plan({"gemini-cli", "--uninstall"});
  ASSERT_EQ(kept["actions"].size(), 2u);
  EXPECT_EQ(kept["actions"][1]["change"], "unchanged");
  EXPECT_EQ(kept["actions"][1]["kept_for"], "antigravity");
  const auto gemini = sandbox.home() / ".gemini/GEMINI.md";
  EXPECT_NE(slurp(gemini).find("BEGIN VELTO"), std::string::npos);
  plan({"antigravity", "--uninstall"});
  EXPECT_EQ(slurp(gemini), "");
}

TEST_F(SetupCommand, RefusalsComeBeforeAnyWrite) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"Claude-Code"}, "unknown agent \"Claude-Code\"; supported agents: opencode, claude-code"},
      {{"gemini-cli", "--hooks"}, "Gemini CLI does not support Velto lifecycle hooks yet"},
      {{"pi", "--instructions"}, "Pi has no instruction file; it receives the memory protocol at runtime"},
  };
  for (const auto& c : cases) {
    auto run = setup(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(sandbox.home() / ".gemini"));
  put(sandbox.home() / ".cursor/mcp.json", "{\"mcpServers\": [1]}");
  auto bad = setup({"cursor"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("mcpServers in " + (sandbox.home() / ".cursor/mcp.json").string() +
                         " must contain a JSON object"),
            std::string::npos);
}

TEST_F(SetupCommand, WithoutAnAgentAndATerminalItListsTheAgents) {
  auto listing = plan({});
  ASSERT_EQ(listing["agents"].size(), 15u);
  EXPECT_EQ(listing["agents"][0].dump(), R"({"slug":"opencode","display_name":"OpenCode"})");
  EXPECT_TRUE(listing["ulvrax"].is_null());
  auto run = setup({"--context", "huge"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("unknown context size \"huge\": expected slim, full or deep"), std::string::npos);
  EXPECT_EQ(setup({"--context", "deep", "--language", " Deutsch "}).status, 0);
  const auto saved = ordered_json::parse(slurp(sandbox.data() / "settings.json"));
  EXPECT_EQ(saved.dump().find("deep") != std::string::npos, true);
  EXPECT_EQ(saved.dump().find("\"Deutsch\"") != std::string::npos, true);
}

}  // namespace
}  // namespace velto::testing

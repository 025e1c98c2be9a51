#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "hooks/spool.hpp"
#include "platform/process.hpp"
#include "setup/agents.hpp"
#include "support/cli_sandbox.hpp"
#include "support/config_parsers.hpp"
#include "support/files.hpp"
#include "support/git_repo.hpp"
#include "support/http_stand_in.hpp"
#include "support/mcp_child.hpp"
#include "support/model_fixture.hpp"
#include "support/pause_point.hpp"
#include "support/store_count.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {
namespace commands_setup_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

RunOptions setup_options(const Env& env) {
  RunOptions options;
  for (const char* name : {"XDG_CONFIG_HOME", "APPDATA", "CLAUDE_CONFIG_DIR", "DSH_HOME", "PI_CODING_AGENT_DIR",
                           "VELTO_DATA_DIR", "VELTO_DATABASE"})
    options.env.emplace_back(name, std::nullopt);
  options.env.insert(options.env.end(), env.begin(), env.end());
  return options;
}

// velto setup in the sandbox, no agent directory of the machine's own environment reaching it,
// and no store named: what it writes is what an agent gets for the default store.
VeltoRun setup_in(const CliSandbox& box, std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "setup");
  return box.run_bare(args, setup_options(env));
}

// The same with the sandbox's data directory named, which every command written then carries.
VeltoRun setup_named_in(const CliSandbox& box, std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "setup");
  return box.run(args, setup_options(env));
}

class SetupCommand : public ::testing::Test {
 protected:
  VeltoRun setup(std::vector<std::string> args) { return setup_in(sandbox, std::move(args)); }
  ordered_json plan(std::vector<std::string> args) {
    auto run = setup(std::move(args));
    EXPECT_EQ(run.status, 0) << run.err;
    return ordered_json::parse(run.out, nullptr, false);
  }
  std::vector<std::string> changes(const ordered_json& p) {
    std::vector<std::string> out;
    for (const auto& a : p["actions"])
      out.push_back(a["kind"].get<std::string>() + ":" + a["change"].get<std::string>());
    return out;
  }
  CliSandbox sandbox;
};

struct AgentFile {
  std::string agent;
  std::string mcp;   // under HOME
  std::string user;  // the user's own content of that file
  std::string instructions;
};

const std::vector<AgentFile> kAgents{
    {"opencode", ".config/opencode/opencode.json", "{\n  \"mcp\": {\n    \"mine\": {}\n  }\n}\n",
     ".config/opencode/AGENTS.md"},
    {"claude-code", ".claude.json", "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {}\n}\n", ".claude/CLAUDE.md"},
    {"zcode", ".zcode/cli/config.json", "{\n  \"mcp\": {\n    \"servers\": {}\n  }\n}\n", ".zcode/AGENTS.md"},
    {"gemini-cli", ".gemini/settings.json", "{\n    \"mcpServers\": {\n        \"x\": 1\n    }\n}\n",
     ".gemini/GEMINI.md"},
    {"codex", ".codex/config.toml", "model = \"o3\"\n\n[profiles.w]\nmodel = \"x\"\n", ".codex/AGENTS.md"},
    {"deepseek-harness", ".dsh/cordis.patch.yml", "# profiles\n- insert:\n    - id: mine\n", ".dsh/AGENTS.md"},
    {"cursor", ".cursor/mcp.json", "{\r\n  \"mcpServers\": {}\r\n}\r\n", ".cursor/velto-memory-protocol.md"},
    {"windsurf", ".codeium/windsurf/mcp_config.json", "{\n\t\"a\": [],\n\t\"mcpServers\": {}\n}\n",
     ".codeium/windsurf/memories/global_rules.md"},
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
    // A missing file is created; removal leaves the agent's file without velto, and deletes a
    // file that nothing but velto's entry was left in.
    EXPECT_EQ(changes(plan({a.agent})), std::vector<std::string>{"mcp_configuration:create"});
    EXPECT_TRUE(fs::exists(mcp));
    const bool emptied = a.agent == "codex" || a.agent == "deepseek-harness";
    EXPECT_EQ(changes(plan({a.agent, "--uninstall"})),
              std::vector<std::string>{emptied ? "mcp_configuration:removed" : "mcp_configuration:update"});
    EXPECT_EQ(fs::exists(mcp), !emptied);

    // The user's own file, with instructions of their own.
    put(mcp, a.user);
    put(instructions, "# my rules\n");
    auto dry = plan({a.agent, "--instructions", "--dry-run"});
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(changes(dry), (std::vector<std::string>{"mcp_configuration:update", "instructions:update"}));
    EXPECT_EQ(read_file(mcp), a.user);
    EXPECT_EQ(read_file(instructions), "# my rules\n");

    auto first = plan({a.agent, "--instructions"});
    EXPECT_EQ(first["agent"], a.agent);
    EXPECT_EQ(first["actions"][0]["path"], mcp.string());
    EXPECT_EQ(changes(first), (std::vector<std::string>{"mcp_configuration:update", "instructions:update"}));
    EXPECT_NE(read_file(mcp).find("--tools=agent"), std::string::npos);
    EXPECT_NE(read_file(instructions).find("# my rules\n\n<!-- BEGIN VELTO MEMORY PROTOCOL"), std::string::npos);
    EXPECT_EQ(changes(plan({a.agent, "--instructions"})),
              (std::vector<std::string>{"mcp_configuration:unchanged", "instructions:unchanged"}));

    plan({a.agent, "--uninstall"});
    EXPECT_EQ(read_file(mcp), a.user);
    EXPECT_EQ(read_file(instructions), "# my rules\n");
    fs::remove(instructions);
  }
}

// The user's own files of every agent, as the agents and their users write them. In each one a
// member of the user's holds MARK, which the user edits between setup and removal.
enum class Format { Json, Toml, Yaml };

struct RoundTrip {
  std::string agent;
  std::vector<std::string> flags;
  std::string file;  // under HOME
  Format format = Format::Json;
  std::vector<std::string> users;
  // What shows velto is in the file once it is read (the agent's own reader's view).
  std::function<void(const ordered_json& doc, const std::string& exe)> holds_velto;
  // Files setup created that a removal empties but keeps, with what is left in them.
  std::map<std::string, std::string> left{};
};

std::string with_key(std::string text, const std::string& key) {
  for (auto at = text.find("@K@"); at != std::string::npos; at = text.find("@K@")) text.replace(at, 3, key);
  return text;
}

// Comments of both kinds and trailing commas; one-line arrays and \u escapes; CRLF without a
// final line feed; tabs with other servers; a one-line file; an empty container.
std::vector<std::string> json_users(const std::string& key) {
  return {
      with_key("{\n  // my settings\n  \"theme\": \"MARK\", /* the colour scheme */\n  \"@K@\": {\n"
               "    /* a server of my own */\n    \"other\": {\"command\": \"x\", \"args\": [\"a\",],},\n  },\n}\n",
               key),
      with_key(
          "{\n  \"name\": \"caf\\u00e9 \\u2603 \\/ \\\"q\\\"\",\n  \"list\": [1, 2, \"three\"],\n  \"theme\": \"MARK\",\n"
          "  \"@K@\": {\n    \"other\": {\n      \"command\": \"/opt/\\u0078\",\n      \"args\": [\"--a\", \"--b\"]\n"
          "    }\n  }\n}\n",
          key),
      with_key("{\r\n  \"@K@\": {\r\n    \"other\": {\r\n      \"command\": \"x\"\r\n    }\r\n  },\r\n"
               "  \"theme\": \"MARK\"\r\n}",
               key),
      with_key("{\n\t\"theme\": \"MARK\",\n\t\"@K@\": {\n\t\t\"first\": {\n\t\t\t\"command\": \"a\"\n\t\t},\n"
               "\t\t\"second\": {\n\t\t\t\"command\": \"b\"\n\t\t}\n\t}\n}\n",
               key),
      with_key("{\"theme\": \"MARK\", \"@K@\": {\"other\": {\"command\": \"x\"}}}", key),
      with_key("{\n  \"theme\": \"MARK\",\n  \"@K@\": {}\n}\n", key),
  };
}

// ZCode's servers one level deeper, under "mcp".
std::vector<std::string> zcode_users() {
  return {
      "{\n  // mine\n  \"theme\": \"MARK\", /* dark */\n  \"mcp\": {\n    \"servers\": {\n      \"other\": {\"command\": "
      "\"x\",},\n    },\n  },\n}\n",
      "{\n  \"list\": [1, \"\\u00e9\"],\n  \"theme\": \"MARK\",\n  \"mcp\": {\n    \"servers\": {\n      \"other\": {\n"
      "        \"args\": [\"a\", \"b\"]\n      }\n    }\n  }\n}\n",
      "{\r\n  \"mcp\": {\r\n    \"servers\": {}\r\n  },\r\n  \"theme\": \"MARK\"\r\n}",
      "{\n\t\"theme\": \"MARK\",\n\t\"mcp\": {\n\t\t\"servers\": {\n\t\t\t\"first\": {},\n\t\t\t\"second\": {}\n\t\t}\n"
      "\t}\n}\n",
  };
}

const ordered_json* member_at(const ordered_json& doc, const std::vector<std::string>& keys) {
  const ordered_json* at = &doc;
  for (const auto& key : keys) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return at;
}

std::function<void(const ordered_json&, const std::string&)> entry_at(std::vector<std::string> keys) {
  return [keys](const ordered_json& doc, const std::string& exe) {
    const ordered_json* velto = member_at(doc, keys);
    ASSERT_NE(velto, nullptr) << doc.dump();
    const std::string text = velto->dump();
    EXPECT_NE(text.find(ordered_json(exe).dump()), std::string::npos) << text;
    EXPECT_NE(text.find("\"--tools=agent\""), std::string::npos) << text;
  };
}

// velto's command among the hook groups of the event, as the agent runs it.
std::function<void(const ordered_json&, const std::string&)> hook_at(std::vector<std::string> keys) {
  return [keys](const ordered_json& doc, const std::string& exe) {
    const ordered_json* groups = member_at(doc, keys);
    ASSERT_NE(groups, nullptr) << doc.dump();
    bool found = false;
    for (const auto& group : *groups)
      for (const auto& hook : group["hooks"]) found = found || hook["command"] == "\"" + exe + "\" hook session-start";
    EXPECT_TRUE(found) << groups->dump();
  };
}

std::vector<RoundTrip> round_trips() {
  const std::vector<std::string> codex{
      "# my config\nmodel = \"MARK\" # the model\n\n[profiles.work] # mine\nmodel = \"x\"\n",
      "model = \"MARK\"\n\n[mcp_servers.other]\ncommand = \"x\"\nargs = [\"a\", \"b\"]\n\n[[hooks.Stop]]\n\n"
      "[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"mine.sh\"\n",
      "model = \"MARK\"\r\n\r\n[profiles.w]\r\nmodel = \"x\"\r\n",
      "[profiles.w]\n\tmodel = \"MARK\"\n",
  };
  std::vector<std::string> zcode_hooks = zcode_users();
  zcode_hooks.push_back(
      "{\n  \"hooks\": {\n    \"enabled\": true,\n    \"events\": {\n      \"Stop\": [\n        {\"hooks\": [{\"type\": "
      "\"command\", \"command\": \"mine.sh\"}]}\n      ]\n    }\n  },\n  \"theme\": \"MARK\",\n  \"mcp\": {\"servers\": {}}\n}\n");
  zcode_hooks.push_back(
      "{\n  \"theme\": \"MARK\",\n  \"hooks\": {\n    \"events\": {\n      \"SessionStart\": [\n        {\n"
      "          \"hooks\": [{\"type\": \"command\", \"command\": \"mine.sh\"}]\n        }\n      ]\n    }\n  },\n"
      "  \"mcp\": {\n    \"servers\": {\"other\": {}}\n  }\n}\n");
  const std::vector<std::string> claude_hooks{
      "{\n  // mine\n  \"theme\": \"MARK\", /* dark */\n  \"hooks\": {\n    \"Stop\": [\n      {\"hooks\": [{\"type\": "
      "\"command\", \"command\": \"mine.sh\"},],},\n    ],\n  },\n}\n",
      "{\n  \"permissions\": {\"allow\": [\"Bash(ls)\", \"Read(\\u002a)\"]},\n  \"theme\": \"MARK\"\n}\n",
      "{\r\n  \"hooks\": {\r\n    \"SessionStart\": [\r\n      {\r\n        \"hooks\": [\r\n          {\r\n"
      "            \"type\": \"command\",\r\n            \"command\": \"mine.sh\"\r\n          }\r\n        ]\r\n"
      "      }\r\n    ]\r\n  },\r\n  \"theme\": \"MARK\"\r\n}",
      "{\n\t\"theme\": \"MARK\",\n\t\"hooks\": {\n\t\t\"Notification\": [\n\t\t\t{\"hooks\": [{\"type\": \"command\", "
      "\"command\": \"notify.sh\"}]}\n\t\t]\n\t}\n}\n",
  };
  const std::vector<std::string> pi{
      "{\n  // pi\n  \"theme\": \"MARK\",\n  \"packages\": [\n    \"npm:other\", // mine\n  ],\n}\n",
      "{\n  \"packages\": [\"npm:a\", \"npm:b\"],\n  \"theme\": \"MARK\",\n  \"name\": \"\\u00e9\"\n}\n",
      "{\r\n  \"theme\": \"MARK\",\r\n  \"packages\": []\r\n}",
      "{\n\t\"packages\": [\n\t\t\"npm:other\"\n\t],\n\t\"theme\": \"MARK\"\n}\n",
  };
  const std::vector<std::string> dsh{
      "# profiles\n- insert:\n    - id: MARK\n",
      "# a\r\n- insert:\r\n    - id: MARK\r\n      name: 'x'\r\n",
      "- insert:\n    - id: MARK\n- remove:\n    - id: other\n",
      "# only the user's\n\n- insert:\n    - id: MARK # theirs\n",
  };
  const auto servers = entry_at({"mcpServers", "velto"});
  return {
      {"opencode", {}, ".config/opencode/opencode.json", Format::Json, json_users("mcp"), entry_at({"mcp", "velto"})},
      {"opencode", {}, ".config/opencode/opencode.jsonc", Format::Json, json_users("mcp"), entry_at({"mcp", "velto"})},
      {"claude-code", {}, ".claude.json", Format::Json, json_users("mcpServers"), servers},
      {"claude-code",
       {"--hooks"},
       ".claude/settings.json",
       Format::Json,
       claude_hooks,
       hook_at({"hooks", "SessionStart"}),
       {{".claude.json", "{\n  \"mcpServers\": {}\n}\n"}}},
      {"zcode", {}, ".zcode/cli/config.json", Format::Json, zcode_users(), entry_at({"mcp", "servers", "velto"})},
      {"zcode",
       {"--hooks"},
       ".zcode/cli/config.json",
       Format::Json,
       zcode_hooks,
       hook_at({"hooks", "events", "SessionStart"})},
      {"gemini-cli", {}, ".gemini/settings.json", Format::Json, json_users("mcpServers"), servers},
      {"codex", {}, ".codex/config.toml", Format::Toml, codex, entry_at({"mcp_servers", "velto"})},
      {"codex", {"--hooks"}, ".codex/config.toml", Format::Toml, codex, hook_at({"hooks", "SessionStart"})},
      {"deepseek-harness",
       {},
       ".dsh/cordis.patch.yml",
       Format::Yaml,
       dsh,
       [](const ordered_json& doc, const std::string& exe) {
         ASSERT_TRUE(doc.is_array()) << doc.dump();
         EXPECT_EQ(doc.back()["insert"][0]["config"]["command"], exe) << doc.dump();
       }},
      {"cursor", {}, ".cursor/mcp.json", Format::Json, json_users("mcpServers"), servers},
      {"windsurf", {}, ".codeium/windsurf/mcp_config.json", Format::Json, json_users("mcpServers"), servers},
      {"vscode-copilot",
       {},
       ".config/Code/User/mcp.json",
       Format::Json,
       json_users("servers"),
       entry_at({"servers", "velto"})},
      {"kilocode", {}, ".config/kilo/opencode.json", Format::Json, json_users("mcp"), entry_at({"mcp", "velto"})},
      {"qwen", {}, ".qwen/settings.json", Format::Json, json_users("mcpServers"), servers},
      {"kiro", {}, ".kiro/settings/mcp.json", Format::Json, json_users("mcpServers"), servers},
      {"antigravity", {}, ".gemini/config/mcp_config.json", Format::Json, json_users("mcpServers"), servers},
      {"pi",
       {},
       ".pi/agent/settings.json",
       Format::Json,
       pi,
       [](const ordered_json& doc, const std::string&) {
         const std::string listed = doc["packages"].dump();
         EXPECT_NE(listed.find("/.pi/agent/packages/velto\""), std::string::npos) << listed;
       }},
      {"command-code", {}, ".commandcode/mcp.json", Format::Json, json_users("mcpServers"), servers},
  };
}

// Named by the test's name alone in listings.
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.agent << " " << c.file; }

class SetupRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The text as the jsonc-parser of the Node.js test clients reads it (the reader of VS Code and
// the editors built on it): null when it does not parse, and also when node or the clients are
// missing, with the reason as a test failure.
ordered_json parse_jsonc_with_node(const std::string& text) {
  const auto node = platform::find_program("node");
  const auto script = source_dir() / "tests" / "setup" / "jsonc_read.mjs";
  if (!node || !fs::exists(source_dir() / "tests" / "node_modules" / "jsonc-parser")) {
    ADD_FAILURE() << "node and the test clients are needed: run scripts/setup";
    return nullptr;
  }
  TempDir dir;
  const auto file = dir.path() / "config.json";
  put(file, text);
  auto run = run_program(*node, {script.string(), file.string()});
  if (run.status != 0) return nullptr;
  return ordered_json::parse(run.out, nullptr, false);
}

ordered_json read_as_the_agent_does(Format format, const std::string& text) {
  switch (format) {
    case Format::Json:
      return parse_jsonc_with_node(text);
    case Format::Toml:
      return parse_toml(text);
    case Format::Yaml:
      return parse_yaml(text);
  }
  return nullptr;
}

std::string edited(std::string text) {
  const auto at = text.find("MARK");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("MARK", at + 1), std::string::npos);
  if (at != std::string::npos) text.replace(at, 4, "EDITED");
  return text;
}

// Every file under the directory with its bytes.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  return files;
}

// Setup writes only velto's own bytes into the user's file, a second run changes nothing, the
// agent reads the file with velto in it, and a removal gives back the user's bytes, with any
// edit the user made meanwhile to a member of their own, and takes the files setup made (one
// holding the emptied server container stays).
TEST_P(SetupRoundTrip, OnlyVeltosOwnBytesComeAndGo) {
  const RoundTrip& c = GetParam();
  const std::string exe = velto_binary().string();
  auto run = [&](const CliSandbox& box, std::vector<std::string> args) {
    if (args.empty()) args = c.flags;
    args.insert(args.begin(), c.agent);
    auto result = setup_in(box, args);
    EXPECT_EQ(result.status, 0) << result.err;
    return ordered_json::parse(result.out, nullptr, false);
  };
  for (const auto& user : c.users) {
    SCOPED_TRACE(user);
    {
      CliSandbox box;
      const auto file = box.home() / c.file;
      put(file, user);
      const auto first = run(box, {});
      ASSERT_TRUE(first.is_object());
      bool rewritten = false;
      for (const auto& action : first["actions"])
        rewritten = rewritten || (action["path"] == file.string() && action["change"] == "update");
      EXPECT_TRUE(rewritten) << first.dump();
      const std::string installed = read_file(file);
      const auto second = run(box, {});
      for (const auto& action : second["actions"]) EXPECT_EQ(action["change"], "unchanged") << action.dump();
      EXPECT_EQ(read_file(file), installed);
      const auto doc = read_as_the_agent_does(c.format, installed);
      ASSERT_FALSE(doc.is_null()) << installed;
      c.holds_velto(doc, exe);
      run(box, {"--uninstall"});
      EXPECT_EQ(read_file(file), user);
      auto left = c.left;
      left[c.file] = user;
      EXPECT_EQ(files_under(box.home()), left);
    }
    {
      CliSandbox box;
      const auto file = box.home() / c.file;
      put(file, user);
      run(box, {});
      put(file, edited(read_file(file)));
      run(box, {"--uninstall"});
      EXPECT_EQ(read_file(file), edited(user));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAgent, SetupRoundTrip, ::testing::ValuesIn(round_trips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                           std::string name = info.param.agent + (info.param.flags.empty() ? "" : "_hooks");
                           if (info.param.file.ends_with(".jsonc")) name += "_jsonc";
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST_F(SetupCommand, HooksRoundTripKeepsTheUsersBytes) {
  struct Case {
    std::string agent;
    std::string file;  // the hook settings file under HOME
    std::string user;
    std::vector<std::string> first;
  };
  const std::vector<Case> cases{
      {"claude-code",
       ".claude/settings.json",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
       "            \"command\": \"mine.sh\"\n          }\n        ]\n      }\n    ]\n  }\n}\n",
       {"mcp_configuration:create", "hooks:update"}},
      {"zcode", ".zcode/cli/config.json", "{\n  \"theme\": 1\n}\n", {"mcp_configuration:update", "hooks:update"}},
      {"codex", ".codex/config.toml", "model = \"o3\"\n", {"mcp_configuration:update", "hooks:update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto file = sandbox.home() / c.file;
    put(file, c.user);
    EXPECT_EQ(changes(plan({c.agent, "--hooks", "--dry-run"})), c.first);
    EXPECT_EQ(read_file(file), c.user);
    EXPECT_EQ(changes(plan({c.agent, "--hooks"})), c.first);
    EXPECT_NE(read_file(file).find("hook session-start"), std::string::npos);
    for (const auto& change : changes(plan({c.agent, "--hooks"})))
      EXPECT_TRUE(change.ends_with(":unchanged")) << change;
    if (c.agent == "codex") {
      const auto doc = parse_toml(read_file(file));
      ASSERT_TRUE(doc.is_object());
      EXPECT_EQ(doc["hooks"]["SessionStart"].size(), 2u);
      EXPECT_EQ(doc["mcp_servers"]["velto"]["args"][0], "mcp");
    }
    plan({c.agent, "--uninstall"});
    // ZCode keeps the server container setup made, emptied; the hook switch setup added goes.
    EXPECT_EQ(read_file(file),
              c.agent != "zcode" ? c.user : "{\n  \"theme\": 1,\n  \"mcp\": {\n    \"servers\": {}\n  }\n}\n");
  }
  // A plugin bundle that already runs velto's hooks refuses a second registration before any write.
  put(sandbox.home() / ".codex/plugins/cache/m/velto/1.0/hooks/hooks.json", "{\"c\": \"velto hook session-start\"}");
  fs::remove(sandbox.home() / ".codex/config.toml");
  auto refused = setup({"codex", "--hooks"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the Velto plugin already registers these hooks at"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(sandbox.home() / ".codex/config.toml"));
  put(sandbox.home() / ".zcode/cli/config.json", "{\"hooks\": {\"enabled\": false}}");
  auto off = setup({"zcode", "--hooks"});
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.err.find("sets hooks.enabled to false"), std::string::npos) << off.err;
  EXPECT_EQ(read_file(sandbox.home() / ".zcode/cli/config.json"), "{\"hooks\": {\"enabled\": false}}");
  // The hook writer's refusal of ZCode's one file comes before its server entry is written.
  put(sandbox.home() / ".zcode/cli/config.json", "{\"hooks\": []}");
  auto shape = setup({"zcode", "--hooks"});
  EXPECT_EQ(shape.status, 1);
  EXPECT_NE(shape.err.find("hooks in " + (sandbox.home() / ".zcode/cli/config.json").string() +
                           " must contain a JSON object"),
            std::string::npos)
      << shape.err;
  EXPECT_EQ(read_file(sandbox.home() / ".zcode/cli/config.json"), "{\"hooks\": []}");
}

// Once the user trusts the hooks, Codex records that in tables of its own under [hooks.state]:
// setup leaves them be, and a removal takes out those that name velto's hooks.
TEST_F(SetupCommand, CodexTrustTablesPassThroughAndEveryCodexRefusalComesBeforeAWrite) {
  const auto file = sandbox.home() / ".codex/config.toml";
  put(file, "model = \"o3\"\n");
  plan({"codex", "--hooks"});
  std::string trust = "\n[hooks.state] # what the user trusts\n";
  for (const char* key : {"session_start:0:0", "session_start:1:0", "user_prompt_submit:0:0"})
    trust += "\n[hooks.state.\"" + file.string() + ":" + key + "\"]\ntrusted_hash = \"sha256:9f86d081\"\n";
  put(file, read_file(file) + trust);

  EXPECT_EQ(changes(plan({"codex", "--hooks", "--tools=admin"})),
            (std::vector<std::string>{"mcp_configuration:update", "hooks:update"}));
  const std::string again = read_file(file);
  EXPECT_NE(again.find(trust.substr(1)), std::string::npos) << again;
  const auto doc = parse_toml(again);
  ASSERT_TRUE(doc.is_object()) << again;
  EXPECT_EQ(doc["hooks"]["state"].size(), 3u);
  EXPECT_EQ(doc["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(doc["mcp_servers"]["velto"]["args"][1], "--tools=admin");
  for (const auto& change : changes(plan({"codex", "--hooks", "--tools=admin"})))
    EXPECT_TRUE(change.ends_with(":unchanged")) << change;

  // A table that does clash is refused before the server entry is rewritten.
  const std::string clash = again + "\n[hooks.SessionEnd]\ncommand = \"mine.sh\"\n";
  put(file, clash);
  for (const char* tools : {"--tools=agent", "--tools=all"}) {
    auto refused = setup({"codex", "--hooks", tools});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Codex config has a [hooks.SessionEnd] table"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(file), clash);
  }

  // Removal takes out velto's trust with velto's hooks: what stays is the user's own, the trust
  // in a hook of theirs included (it counts first among the Stop blocks).
  put(file, again);
  plan({"codex", "--uninstall"});
  EXPECT_EQ(read_file(file), "model = \"o3\"\n");
  const std::string mine =
      "model = \"o3\"\n\n[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"mine.sh\"\n";
  const std::string mine_trusted = "\n[hooks.state.\"" + file.string() + ":stop:0:0\"]\ntrusted_hash = \"sha256:1\"\n";
  put(file, mine);
  plan({"codex", "--hooks"});
  put(file, read_file(file) + trust + mine_trusted);
  plan({"codex", "--uninstall"});
  EXPECT_EQ(read_file(file), mine + "\n[hooks.state] # what the user trusts\n" + mine_trusted);
  EXPECT_TRUE(parse_toml(read_file(file)).is_object());
}

TEST_F(SetupCommand, DedicatedInstructionFilesGoAndSharedOnesStay) {
  // VS Code's own file holds only the front matter and the block: removal deletes it.
  plan({"vscode-copilot", "--instructions"});
  const auto vscode = sandbox.home() / ".config/Code/User/prompts/velto.instructions.md";
  EXPECT_TRUE(read_file(vscode).starts_with("---\napplyTo: \"**\"\n---\n\n<!-- BEGIN"));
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
  EXPECT_NE(read_file(gemini).find("BEGIN VELTO"), std::string::npos);
  // The last one out takes the block, and the file it leaves empty.
  EXPECT_EQ(changes(plan({"antigravity", "--uninstall"})),
            (std::vector<std::string>{"mcp_configuration:update", "instructions:removed"}));
  EXPECT_FALSE(fs::exists(gemini));
  // A file of the user's that held something besides the block stays, without it.
  put(gemini, "# mine\n");
  plan({"gemini-cli", "--instructions"});
  plan({"gemini-cli", "--uninstall"});
  EXPECT_EQ(read_file(gemini), "# mine\n");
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
  EXPECT_NE(
      bad.err.find("mcpServers in " + (sandbox.home() / ".cursor/mcp.json").string() + " must contain a JSON object"),
      std::string::npos);
}

// What setup writes, the agent later starts as `velto mcp --tools=…`: a selection the server
// refuses is refused here with the server's own message, before anything is written.
TEST_F(SetupCommand, AToolSelectionTheServerRefusesIsRefusedBeforeAnyWrite) {
  const auto server = sandbox.run({"mcp", "--tools=admim"});
  ASSERT_EQ(server.status, 1);
  ASSERT_NE(server.err.find("unknown tool or profile admim; "), std::string::npos) << server.err;
  for (const std::string agent : {"cursor", "codex", "pi", "deepseek-harness"}) {
    SCOPED_TRACE(agent);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--dry-run"}}) {
      std::vector<std::string> args{agent, "--tools=admim"};
      args.insert(args.end(), extra.begin(), extra.end());
      auto run = setup(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, server.err);
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_TRUE(fs::is_empty(sandbox.home()));
  // A selection the server takes is written as given.
  plan({"cursor", "--tools", "admin,mem_save"});
  EXPECT_EQ(ordered_json::parse(read_file(sandbox.home() / ".cursor/mcp.json"))["mcpServers"]["velto"]["args"][1],
            "--tools=admin,mem_save");
}

TEST_F(SetupCommand, WithoutAnAgentAndATerminalItListsTheAgents) {
  auto listing = plan({});
  ASSERT_EQ(listing["agents"].size(), setup::AGENT_TABLE.size());
  EXPECT_EQ(listing["agents"][0].dump(), R"({"slug":"opencode","display_name":"OpenCode"})");
  EXPECT_TRUE(listing["ulvrax"].is_null());
  auto run = setup({"--context", "huge"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("unknown context size \"huge\": expected slim, full or deep"), std::string::npos);
  // The report lists the agents only, so what was saved is said on standard error.
  const auto both = setup_named_in(sandbox, {"--context", "deep", "--language", " Deutsch "});
  EXPECT_EQ(both.status, 0);
  const std::string in = " in " + (sandbox.data() / "settings.json").string() + "\n";
  EXPECT_TRUE(both.err.starts_with("velto setup: saved the memory language \"Deutsch\"" + in +
                                   "velto setup: saved the context size deep (80 memories a session)" + in))
      << both.err;
  const auto saved = ordered_json::parse(read_file(sandbox.data() / "settings.json"));
  EXPECT_EQ(saved.dump().find("deep") != std::string::npos, true);
  EXPECT_EQ(saved.dump().find("\"Deutsch\"") != std::string::npos, true);
  // Clearing it says so in one sentence, the file named before what that means.
  for (const std::string blank : {"", "  "}) {
    const auto cleared = setup_named_in(sandbox, {"--language", blank});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_TRUE(cleared.err.starts_with("velto setup: cleared the memory language in " +
                                        (sandbox.data() / "settings.json").string() +
                                        ": each memory is now written in its conversation's language\n"))
        << cleared.err;
    EXPECT_EQ(ordered_json::parse(read_file(sandbox.data() / "settings.json")).dump().find("Deutsch"),
              std::string::npos);
  }
}

// The copy npm keeps in its cache goes with the cache: setup refuses to write hooks against it,
// and says so in three paragraphs with the wrapper to use instead.
TEST_F(SetupCommand, ACopyHeldByNpmIsRefusedInThreeParagraphs) {
  const auto held = sandbox.root() / "node_modules/@brenvolask/velto/bin/velto";
  fs::create_directories(held.parent_path());
  std::error_code ec;
  fs::create_hard_link(velto_binary(), held, ec);
  if (ec) fs::copy_file(velto_binary(), held);
  RunOptions options;
  options.cwd = sandbox.work();
  options.env = {{"HOME", sandbox.home().string()}};
  auto run = run_program(held.string(), {"--data-dir", sandbox.data().string(), "setup", "cursor"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: this Velto is the one npm is holding, at " + held.string() +
                         ", and that path is deleted by `npm cache clean` or by the next version \u2014 the hooks "
                         "written against it would then fail silently. Point your client at the wrapper instead, "
                         "which stays put:\n\n"
                         "  \"command\": \"npx\", \"args\": [\"-y\", \"@brenvolask/velto@0.5.0\", \"mcp\"]\n\n"
                         "Or install Velto itself and run this again: see the installation instructions in the "
                         "README\n");
  EXPECT_FALSE(fs::exists(sandbox.home() / ".cursor"));
}

TEST_F(SetupCommand, PiGetsAPackageOfItsOwnAndGivesTheUsersSettingsBack) {
  const auto agent = sandbox.home() / ".pi/agent";
  const auto settings = agent / "settings.json";
  const auto package = agent / "packages/velto";
  const std::string user =
      "{\n    \"theme\": \"dark\",\n    \"packages\": [\n        \"npm:@brenvolask/velto-pi-extra\"\n    ]\n}\n";
  put(settings, user);
  // A server entry someone wrote by hand would register velto twice; install takes it out, and
  // the comment beside it stays.
  put(agent / "mcp.json", "{\n  // by hand\n  \"mcpServers\": {\n    \"velto\": {},\n    \"other\": {}\n  }\n}\n");
  EXPECT_EQ(changes(plan({"pi", "--dry-run"})),
            (std::vector<std::string>{"mcp_configuration:update", "package:create", "package:create",
                                      "package_registration:update"}));
  EXPECT_EQ(read_file(settings), user);
  EXPECT_FALSE(fs::exists(package));

  plan({"pi", "--tools", "admin"});
  const auto written = ordered_json::parse(read_file(settings));
  EXPECT_EQ(written["packages"], (ordered_json{"npm:@brenvolask/velto-pi-extra", package.string()}));
  EXPECT_EQ(ordered_json::parse(read_file(package / "package.json"))["pi"]["extensions"][0], "./velto.ts");
  const auto extension = read_file(package / "velto.ts");
  EXPECT_NE(extension.find("const INSTALLED_BINARY = " + ordered_json(velto_binary().string()).dump() + ";"),
            std::string::npos);
  EXPECT_NE(extension.find("const MCP_TOOLS = \"admin\";"), std::string::npos);
  EXPECT_EQ(read_file(agent / "mcp.json"), "{\n  // by hand\n  \"mcpServers\": {\n    \"other\": {}\n  }\n}\n");
  EXPECT_EQ(changes(plan({"pi", "--tools", "admin"})),
            (std::vector<std::string>{"package:unchanged", "package:unchanged", "package_registration:unchanged"}));

  EXPECT_EQ(changes(plan({"pi", "--uninstall"})),
            (std::vector<std::string>{"mcp_configuration:unchanged", "package_registration:update", "package:removed",
                                      "package:removed"}));
  EXPECT_EQ(read_file(settings), user);
  EXPECT_FALSE(fs::exists(agent / "packages"));

  // The published package already in the list: a second copy would be refused by Pi at every start.
  const std::string npm = "{\"packages\": [{\"source\": \" npm:@brenvolask/velto-pi@0.5.0 \"}]}";
  put(settings, npm);
  auto refused = setup({"pi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Pi already loads Velto from npm (`npm:@brenvolask/velto-pi@0.5.0` in " +
                             settings.string() + ")"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(read_file(settings), npm);
  EXPECT_FALSE(fs::exists(agent / "packages"));

  // Broken settings stop the removal before any file is touched.
  put(settings, user);
  plan({"pi"});
  put(settings, "{\"packages\": [");
  auto broken = setup({"pi", "--uninstall"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("parse " + settings.string()), std::string::npos) << broken.err;
  EXPECT_TRUE(fs::exists(package / "velto.ts"));
}

TEST_F(SetupCommand, UninstallReportsThenRemovesAndFailsWhenSomethingStays) {
  ASSERT_EQ(sandbox.run({"save", "--", "a title", "a memory worth keeping"}).status, 0);
  plan({"cursor", "--instructions"});
  auto dry = sandbox.run({"uninstall"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const auto inventory = report_of(dry);
  EXPECT_EQ(inventory["dry_run"], true);
  EXPECT_EQ(inventory["memories"], 1);
  EXPECT_EQ(inventory["agents"][6],
            (ordered_json{{"agent", "cursor"}, {"was_configured", true}, {"files_changed", 2}}));
  EXPECT_EQ(inventory["binary"], velto_binary().string());
  // A dry run removes nothing, so it cannot say the model was removed.
  EXPECT_EQ(inventory["model_removed"], false);
  EXPECT_TRUE(fs::exists(sandbox.database()));

  // An agent file that cannot be changed keeps velto there: the run says so and fails after its report.
  put(sandbox.home() / ".qwen/settings.json", "{\"mcpServers\": {\"velto\": {}}");
  auto partial = sandbox.run({"uninstall", "--yes"});
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(report_of(partial)["agents"][10]["error"], "MCP configuration is not valid JSON");
  EXPECT_NE(partial.err.find("velto uninstall: started"), std::string::npos);
  EXPECT_NE(partial.err.find("Velto was not removed completely; see the report above"), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox.data()));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".cursor/velto-memory-protocol.md"));

  fs::remove(sandbox.home() / ".qwen/settings.json");
  auto clean = sandbox.run({"uninstall", "--yes", "--keep-data"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(report_of(clean)["data_kept"], true);
}

// The dry run leaves the data directory as it found it: no log or index made beside a store that
// had none, and the ones a hook leaves behind read in place, where the count includes what they hold.
TEST_F(SetupCommand, UninstallsDryRunLeavesTheDataDirectoryAsItFoundIt) {
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox.data())) names.insert(entry.path().filename().string());
    return names;
  };
  ASSERT_EQ(sandbox.run({"save", "--", "a title", "a memory worth keeping"}).status, 0);
  const auto saved = entries();
  ASSERT_FALSE(saved.contains("velto.db-wal"));
  auto dry = sandbox.run({"uninstall"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(report_of(dry)["memories"], 1);
  EXPECT_EQ(entries(), saved);

  // A sub-agent's two learnings, which the hook leaves in the log it does not fold in on exit.
  RunOptions hook;
  hook.stdin_text = ordered_json{{"session_id", "s-dry"},
                                 {"cwd", sandbox.work().string()},
                                 {"hook_event_name", "SubagentStop"},
                                 {"last_assistant_message",
                                  "Done.\n\n## Key Learnings\n- the ledger rounds half to even\n- invoices close at "
                                  "midnight UTC\n"}}
                        .dump();
  ASSERT_EQ(sandbox.run({"hook", "subagent-stop"}, hook).status, 0);
  const auto hooked = entries();
  ASSERT_TRUE(hooked.contains("velto.db-wal") && hooked.contains("velto.db-shm"));
  const auto log_size = fs::file_size(sandbox.data() / "velto.db-wal");
  ASSERT_GT(log_size, 0u);
  dry = sandbox.run({"uninstall"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(report_of(dry)["memories"], 3);
  EXPECT_EQ(entries(), hooked);
  EXPECT_EQ(fs::file_size(sandbox.data() / "velto.db-wal"), log_size);
}

// The report says the model went only when a file of it did: a machine without the model had none
// to remove, and that is no failure.
TEST_F(SetupCommand, UninstallSaysTheModelWasRemovedOnlyWhenAFileOfItWas) {
  for (const bool with_model : {false, true}) {
    SCOPED_TRACE(with_model ? "with the model" : "without a model");
    ASSERT_EQ(sandbox.run({"save", "--", "a title", "a memory worth keeping"}).status, 0);
    if (with_model) testing::copy_fixture_model(sandbox.data() / "model");
    const auto removed = sandbox.run({"uninstall", "--yes"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    const auto report = report_of(removed);
    EXPECT_EQ(report["model_removed"], with_model);
    EXPECT_EQ(report["model_files"].size(), with_model ? 3u : 0u) << report["model_files"];
    EXPECT_FALSE(fs::exists(sandbox.data() / "model"));
  }
}

// A store kept in a project directory: uninstall takes the store and its own files, and the
// project's files, a settings.json of its own and the directory itself stay, each named.
TEST_F(SetupCommand, UninstallOfAStoreInAProjectTakesOnlyWhatVeltoWrote) {
  const fs::path project = sandbox.root() / "p";
  put(project / "hooks/pre-commit", "x\n");
  put(project / "backup-2024/dump.sql", "d\n");
  put(project / "settings.json", "{\"editor.tabSize\": 2}\n");
  const std::vector<std::string> store{"--database", (project / "velto.db").string()};
  auto with_store = [&](std::vector<std::string> args) {
    args.insert(args.begin(), store.begin(), store.end());
    return sandbox.run_bare(args);
  };
  ASSERT_EQ(with_store({"save", "m", "b"}).status, 0);

  auto removed = with_store({"uninstall", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_file(project / "hooks/pre-commit"), "x\n");
  EXPECT_EQ(read_file(project / "backup-2024/dump.sql"), "d\n");
  EXPECT_EQ(read_file(project / "settings.json"), "{\"editor.tabSize\": 2}\n");
  for (const char* gone : {"velto.db", "velto.db-wal", "velto.db-shm", "velto.db.lock"})
    EXPECT_FALSE(fs::exists(project / gone)) << gone;
  const auto report = report_of(removed);
  EXPECT_EQ(report["data_removed"], true);
  EXPECT_EQ(report["data_dir_removed"], false);
  std::string kept;
  for (const auto& sentence : report["remaining"])
    if (sentence.get<std::string>().starts_with(project.string() + " was kept")) kept = sentence;
  EXPECT_TRUE(kept.starts_with(project.string() + " was kept: it holds files that Velto did not put there (")) << kept;
  for (const char* name : {"hooks/pre-commit", "backup-2024", "settings.json"})
    EXPECT_NE(kept.find(name), std::string::npos) << name << " in " << kept;

  // With nothing else there the directory stays, empty, and the report says so.
  for (const char* mine : {"hooks", "backup-2024", "settings.json"}) fs::remove_all(project / mine);
  ASSERT_EQ(with_store({"save", "m", "b"}).status, 0);
  removed = with_store({"uninstall", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(fs::is_directory(project));
  EXPECT_TRUE(fs::is_empty(project));
  const std::string sentence = project.string() + " was kept: --database put the store in it, so it is not a " +
                               "directory Velto made for itself; it is empty now";
  const auto again = report_of(removed);
  EXPECT_EQ(std::count(again["remaining"].begin(), again["remaining"].end(), sentence), 1) << again.dump(2);
}

std::vector<std::string> texts_of(const ordered_json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

std::string sentence_starting(const ordered_json& report, const std::string& start) {
  for (const auto& sentence : report["remaining"])
    if (sentence.get<std::string>().starts_with(start)) return sentence;
  return {};
}

// A repository that commits a settings.json and a cloud.json that read as velto's ({} has none
// of anyone else's keys) and holds the store: uninstall takes the store and names the two, and the
// dry run's list is what the real run removed.
TEST_F(SetupCommand, UninstallOfAStoreInARepositoryLeavesItsCommittedFilesAndListsWhatGoes) {
  struct Case {
    std::string name;
    std::string settings;
    std::vector<std::string> store;  // the global option that puts the store in the repository
  };
  const fs::path repo = sandbox.root() / "repo";
  const std::vector<Case> cases{
      {"an empty settings file, --data-dir", "{}\n", {"--data-dir", repo.string()}},
      {"a language of velto's, --database", "{\"language\": \"en\"}\n", {"--database", (repo / "mem.db").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo);
    make_repo(repo);
    put(repo / "settings.json", c.settings);
    put(repo / "cloud.json", "{\"enabled\": false}\n");
    git_in(repo, "add settings.json cloud.json");
    git_in(repo, "commit -q -m settings");
    auto with_store = [&](std::vector<std::string> args) {
      args.insert(args.begin(), c.store.begin(), c.store.end());
      return sandbox.run_bare(args, setup_options({}));
    };
    ASSERT_EQ(with_store({"save", "m", "b"}).status, 0);

    const auto dry = with_store({"uninstall"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const auto listed = texts_of(report_of(dry)["data_files"]);
    EXPECT_FALSE(listed.empty());
    const auto removed = with_store({"uninstall", "--yes"});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    const auto report = report_of(removed);
    EXPECT_EQ(texts_of(report["data_files"]), listed);
    for (const auto& file : listed) {
      EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_EQ(fs::path(file).parent_path(), repo) << file;
    }
    EXPECT_EQ(report["data_removed"], true);

    const auto status = run_program("/usr/bin/git", {"-C", repo.string(), "status", "--porcelain"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "") << status.out;
    EXPECT_EQ(read_file(repo / "settings.json"), c.settings);
    EXPECT_EQ(read_file(repo / "cloud.json"), "{\"enabled\": false}\n");
    for (const char* name : {"settings.json", "cloud.json"}) {
      const std::string file = (repo / name).string();
      EXPECT_EQ(sentence_starting(report, file + " was kept"), file + " was kept: it may be the project's own, since " +
                                                                   repo.string() +
                                                                   " holds files that Velto did not put there")
          << report.dump(2);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), file), 0);
    }
    EXPECT_NE(
        sentence_starting(report, repo.string() + " was kept: it holds a file that Velto did not put there (.git)"), "")
        << report.dump(2);
  }
}

// Setup pointed at a store of its own wrote that store into the agent's entries; the uninstall of
// the default store takes the entries and names the store they used, with the command that removes it.
TEST_F(SetupCommand, UninstallNamesTheStoreTheRemovedEntriesUsed) {
  const fs::path elsewhere = sandbox.root() / "d" / "my.db";
  const std::vector<std::string> store{"--database", elsewhere.string()};
  auto with_store = [&](std::vector<std::string> args) {
    args.insert(args.begin(), store.begin(), store.end());
    return sandbox.run_bare(args, setup_options({}));
  };
  ASSERT_EQ(with_store({"save", "m", "b"}).status, 0);
  ASSERT_EQ(with_store({"setup", "claude-code", "--hooks"}).status, 0);

  const std::string sentence = elsewhere.string() + " was kept: Claude Code ran Velto with `--database " +
                               elsewhere.string() + "`, a store this run does not remove; `velto --database " +
                               elsewhere.string() + " uninstall --yes` removes it";
  const auto dry = sandbox.run_bare({"uninstall"}, setup_options({}));
  EXPECT_EQ(sentence_starting(report_of(dry), elsewhere.string()), sentence) << dry.out;
  const auto removed = sandbox.run_bare({"uninstall", "--yes"}, setup_options({}));
  EXPECT_EQ(removed.status, 0) << removed.err;
  const auto report = report_of(removed);
  EXPECT_EQ(std::count(report["remaining"].begin(), report["remaining"].end(), sentence), 1) << report.dump(2);
  EXPECT_EQ(report["agents"][1]["was_configured"], true);
  EXPECT_TRUE(fs::exists(elsewhere));

  // The command it names removes that store, and then nothing names it any more.
  const auto second = with_store({"uninstall", "--yes"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(sentence_starting(report_of(second), elsewhere.string()), "");
}

// velto's Codex table under each way a user may spell its header, read by every command that reads
// it as Codex does: the doctor's check of the program it runs, the uninstall's report and the store
// its entry names, the removal and the rewrite. What Codex reads is told by a real TOML parser; a
// table of another name, or one inside velto's, is not the server's.
TEST_F(SetupCommand, EveryCommandReadsCodexsTableAsCodexDoes) {
  struct Case {
    std::string header;
    bool rewritten;  // setup replaces the table; otherwise it refuses a spelling it does not edit
  };
  const std::vector<Case> cases{
      {"[mcp_servers.velto]", true},
      {"[mcp_servers.velto] # mine", true},
      {"[mcp_servers.\"velto\"]", true},
      {"[mcp_servers.'velto']", false},
      {"[ mcp_servers . velto ]\t# spaced", false},
      {"[mcp_servers.velto2]", true},
      {"[mcp_servers.velto.env]", true},
  };
  const fs::path gone = sandbox.root() / "gone" / "velto";
  const fs::path elsewhere = sandbox.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path file = sandbox.home() / ".codex/config.toml";
  const std::string user = "model = \"o3\"\n\n[profiles.w] # mine\nmodel = \"x\"\n";
  auto codex_row = [](const ordered_json& report) {
    for (const auto& row : report["agents"])
      if (row["agent"] == "codex") return row;
    return ordered_json();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string text = user + "\n" + c.header + "\ncommand = " + ordered_json(gone.string()).dump() +
                             "\nargs = [\"mcp\", \"--tools=admin\", \"--data-dir\", " +
                             ordered_json(elsewhere.string()).dump() + "]\n";
    const auto codex = parse_toml(text);
    ASSERT_TRUE(codex.is_object());
    const ordered_json* server = member_at(codex, {"mcp_servers", "velto"});
    const bool entry = server != nullptr;
    const bool runs = entry && server->contains("command");
    put(file, text);

    const auto doctor = report_of(sandbox.run({"doctor"}, setup_options({})));
    bool named = false;
    for (const auto& row : doctor["missing_binaries"]) named = named || row["command"] == gone.string();
    EXPECT_EQ(named, runs) << doctor["missing_binaries"].dump();

    const auto dry = report_of(sandbox.run_bare({"uninstall"}, setup_options({})));
    EXPECT_EQ(codex_row(dry),
              (ordered_json{{"agent", "codex"}, {"was_configured", entry}, {"files_changed", entry ? 1 : 0}}));
    EXPECT_EQ(sentence_starting(dry, elsewhere.string()).empty(), !runs) << dry["remaining"].dump(2);
    EXPECT_EQ(read_file(file), text);

    EXPECT_EQ(setup({"codex", "--uninstall"}).status, 0);
    EXPECT_EQ(read_file(file), entry ? user : text);

    put(file, text);
    const auto rewrite = setup({"codex"});
    if (!c.rewritten) {
      EXPECT_NE(rewrite.status, 0);
      EXPECT_EQ(read_file(file), text);
      continue;
    }
    EXPECT_EQ(rewrite.status, 0) << rewrite.err;
    const auto written = parse_toml(read_file(file));
    EXPECT_EQ(written["mcp_servers"]["velto"],
              (ordered_json{{"command", velto_binary().string()}, {"args", {"mcp", "--tools=agent"}}}));
    EXPECT_EQ(written["mcp_servers"].contains("velto2"), !entry);
    EXPECT_EQ(written["profiles"]["w"]["model"], "x");
  }
}

// A trial store in a directory another user may write to (not sticky): swapped for a link to the
// main store once uninstall has checked it, the removal stays inside the directory it checked.
TEST_F(SetupCommand, UninstallRemovesNothingThroughADirectorySwappedAfterItsCheck) {
  const fs::path shared = sandbox.root() / "shared";
  const fs::path trial = shared / "trial";
  const fs::path main_dir = sandbox.root() / "main";
  for (const auto& dir : {trial, main_dir})
    ASSERT_EQ(sandbox.run_bare({"--data-dir", dir.string(), "save", "m", "b"}, setup_options({})).status, 0);
  put(main_dir / "settings.json", "{}\n");
  const auto main_files = std::vector<fs::path>(fs::directory_iterator(main_dir), fs::directory_iterator());

  const PausePoint pause("uninstall-data-dir-checked", sandbox.root());
  RunOptions options = setup_options({pause.env(), {"HOME", sandbox.home().string()}});
  options.cwd = sandbox.work();
  VeltoChild child({"--data-dir", trial.string(), "uninstall", "--yes"}, options);
  ASSERT_TRUE(pause.wait_reached());
  fs::rename(trial, shared / "moved");
  fs::create_directory_symlink(main_dir, trial);
  pause.release();
  std::string out;
  while (auto line = child.read_stdout_line()) out += *line + "\n";
  EXPECT_EQ(child.wait(), 0) << child.rest_of_stderr();

  for (const auto& file : main_files) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(count_in(main_dir / "velto.db", "SELECT count(*) FROM observations"), 1);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trial)));
  // What went was the checked directory's own, wherever it was moved to.
  EXPECT_FALSE(fs::exists(shared / "moved" / "velto.db"));
  const auto report = ordered_json::parse(out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << out;
  EXPECT_EQ(report["data_dir_removed"], false);
  EXPECT_EQ(sentence_starting(report, trial.string()),
            trial.string() +
                " was kept: it was moved or replaced while Velto was removing it; what Velto removed was only inside "
                "the directory it had checked");
  for (const auto& file : report["data_files"])
    EXPECT_TRUE(file.get<std::string>().starts_with(trial.string() + "/")) << file;
}

// An idle server holds no SQLite lock, only the store's in-use lock: the store stays, the report
// names what holds it, and what the server writes afterwards lands in the store that is still there.
TEST_F(SetupCommand, UninstallKeepsTheStoreARunningServerHasOpen) {
  ASSERT_EQ(sandbox.run({"save", "--", "a title", "a memory worth keeping"}).status, 0);
  McpChild mcp(sandbox);
  RunOptions serve_options;
  serve_options.cwd = sandbox.work();
  serve_options.env = {{"HOME", sandbox.home().string()}};
  VeltoChild serve({"--data-dir", sandbox.data().string(), "serve", "--bind", "127.0.0.1:0"}, serve_options);
  bool listening = false;
  while (auto line = serve.read_stderr_line()) {
    if ((listening = line->starts_with("velto serve: listening on "))) break;
  }
  ASSERT_TRUE(listening);

  // What belongs to the store stays with it: its settings, its sync configuration, and a capture
  // in the spool that is a memory not yet stored.
  const fs::path capture = sandbox.data() / "hooks/spool" / hooks::spool_file_name(1765689600000, 4242, 1);
  const std::string learning = hooks::spool_entry_text("SubagentStop", "2025-01-01T00:00:00Z",
                                                       {"s1", "a learning not yet stored", "work", "subagent"}, "/w");
  put(capture, learning);
  put(sandbox.data() / "cloud.json", "{}\n");
  put(sandbox.data() / "settings.json", "{}\n");
  const std::string why = "a running velto mcp and velto serve have it open; stop them and run this again";
  auto kept = sandbox.run({"uninstall", "--yes"});
  EXPECT_EQ(kept.status, 1);
  auto report = report_of(kept);
  EXPECT_EQ(report["data_removed"], false);
  const auto& remaining = report["remaining"];
  for (const std::string entry : {"velto.db", "hooks", "cloud.json", "settings.json"}) {
    const std::string sentence =
        (sandbox.data() / entry).string() + (entry == "velto.db" ? " was kept: " : " was kept with the store: ") + why;
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), sentence), 1) << sentence << "\n" << report.dump(2);
  }
  EXPECT_TRUE(fs::exists(sandbox.database()));
  EXPECT_EQ(read_file(capture), learning);
  EXPECT_TRUE(fs::exists(sandbox.data() / "cloud.json"));
  EXPECT_TRUE(fs::exists(sandbox.data() / "settings.json"));

  serve.signal(SIGINT);
  EXPECT_EQ(serve.wait(), 0);
  kept = sandbox.run({"uninstall", "--yes"});
  EXPECT_EQ(kept.status, 1);
  report = report_of(kept);
  EXPECT_EQ(std::count(
                report["remaining"].begin(), report["remaining"].end(),
                sandbox.database().string() + " was kept: a running velto mcp has it open; stop it and run this again"),
            1)
      << report.dump(2);

  // The server still writes to the store the uninstall left.
  EXPECT_EQ(mcp.call("mem_save", {{"title", "after"}, {"content", "saved after the uninstall"}})["status"], "inserted");
  EXPECT_EQ(mcp.finish(), 0);
  auto counted = sandbox.run({"stats"});
  EXPECT_EQ(report_of(counted)["total_observations"], 2) << counted.err;

  auto removed = sandbox.run({"uninstall", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(sandbox.data()));
}

// Nothing in a file with comments is lost, so a plan has nothing to warn about.
TEST_F(SetupCommand, APlanOfAFileWithCommentsCarriesNoNote) {
  const auto file = sandbox.home() / ".config/opencode/opencode.jsonc";
  const std::string user = "{\n  // mine\n  \"mcp\": {\"x\": {},},\n}\n";
  put(file, user);
  auto installed = plan({"opencode", "--dry-run"});
  EXPECT_EQ(installed["actions"][0]["path"], file.string());
  EXPECT_FALSE(installed["actions"][0].contains("note")) << installed.dump();
  plan({"opencode"});
  EXPECT_NE(read_file(file).find("// mine"), std::string::npos);
  auto removed = plan({"opencode", "--uninstall"});
  EXPECT_EQ(removed["actions"][0]["change"], "update");
  EXPECT_FALSE(removed["actions"][0].contains("note")) << removed.dump();
  EXPECT_EQ(read_file(file), user);
}

// VS Code reads its mcp.json with comments and trailing commas; uninstall reads it the same way.
TEST_F(SetupCommand, UninstallReadsVsCodesCommentedFileTheWayVsCodeDoes) {
  const auto file = sandbox.home() / ".config/Code/User/mcp.json";
  const std::string user = "{\n  // my servers\n  \"servers\": {\"x\": {\"command\": \"y\"},},\n}\n";
  put(file, user);
  const ordered_json untouched{{"agent", "vscode-copilot"}, {"was_configured", false}, {"files_changed", 0}};
  EXPECT_EQ(report_of(sandbox.run({"uninstall"}))["agents"][8], untouched);
  auto gone = sandbox.run({"uninstall", "--yes"});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_EQ(report_of(gone)["agents"][8], untouched);
  EXPECT_EQ(read_file(file), user);

  // Holding velto, only the entry goes: the comments and trailing commas stay.
  put(file, "{\n  /* mine */ \"servers\": {\"velto\": {\"command\": \"v\"}, \"x\": {},},\n}\n");
  EXPECT_EQ(report_of(sandbox.run({"uninstall"}))["agents"][8],
            (ordered_json{{"agent", "vscode-copilot"}, {"was_configured", true}, {"files_changed", 1}}));
  EXPECT_EQ(changes(plan({"vscode-copilot", "--uninstall"})), std::vector<std::string>{"mcp_configuration:update"});
  EXPECT_EQ(read_file(file), "{\n  /* mine */ \"servers\": {\"x\": {},},\n}\n");
}

// Setup told which store to use wires the agents to it: every server entry and hook command it
// writes carries the same option, so the agent's hooks read that store's settings and write into
// it; the variables count as the options do. Removal finds the entries again and gives the user's
// bytes back.
TEST(SetupNamedStore, EveryCommandWrittenCarriesTheStoreItWasToldOf) {
  CliSandbox box;
  const std::string data = box.data().string();
  const auto run = [&](std::vector<std::string> args, const Env& env = {}) {
    auto r = setup_named_in(box, std::move(args), env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  put(box.home() / ".claude.json", "{\n  \"theme\": \"dark\"\n}\n");
  run({"claude-code", "--hooks", "--language", "Deutsch"});
  const auto entry = ordered_json::parse(read_file(box.home() / ".claude.json"))["mcpServers"]["velto"];
  EXPECT_EQ(entry["args"], ordered_json::array({"mcp", "--tools=agent", "--data-dir", data}));
  const auto hooks = ordered_json::parse(read_file(box.home() / ".claude/settings.json"))["hooks"];
  const std::string start = hooks["SessionStart"][0]["hooks"][0]["command"];
  EXPECT_EQ(start, "\"" + velto_binary().string() + "\" hook session-start --data-dir \"" + data + "\"");
  for (const auto& [event, groups] : hooks.items())
    for (const auto& group : groups)
      EXPECT_TRUE(group["hooks"][0]["command"].get<std::string>().ends_with(" --data-dir \"" + data + "\"")) << event;

  // The agent runs the command as its shell does: the session opens in the named store, in the
  // language saved beside it.
  RunOptions agent;
  agent.cwd = box.work();
  agent.env = {{"HOME", box.home().string()}, {"VELTO_DATA_DIR", std::nullopt}, {"VELTO_DATABASE", std::nullopt}};
  agent.stdin_text = ordered_json{{"session_id", "agent-1"}, {"cwd", box.work().string()}}.dump();
  const auto opened = run_program("/bin/sh", {"-c", start}, agent);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_NE(report_of(opened)["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                "Write and search memories in Deutsch"),
            std::string::npos);
  EXPECT_EQ(testing::count_in(box.database(), "SELECT count(*) FROM sessions WHERE id = 'agent-1'"), 1);
  EXPECT_FALSE(fs::exists(box.home() / ".velto"));

  // The other formats: TOML, YAML, the command-array entry and Pi's extension.
  run({"codex", "--hooks"});
  const auto codex = parse_toml(read_file(box.home() / ".codex/config.toml"));
  EXPECT_EQ(codex["mcp_servers"]["velto"]["args"], ordered_json::array({"mcp", "--tools=agent", "--data-dir", data}));
  EXPECT_TRUE(codex["hooks"]["SessionEnd"][0]["hooks"][0]["command"].get<std::string>().ends_with(
      "hook session-stop --data-dir \"" + data + "\""));
  run({"deepseek-harness"});
  const auto patch = parse_yaml(read_file(box.home() / ".dsh/cordis.patch.yml"));
  EXPECT_EQ(patch[0]["insert"][0]["config"]["args"], ordered_json::array({"mcp", "--tools=agent", "--data-dir", data}));
  const std::string database = (box.root() / "elsewhere" / "memories.db").string();
  EXPECT_EQ(setup_in(box, {"opencode"}, {{"VELTO_DATABASE", database}}).status, 0);
  EXPECT_EQ(ordered_json::parse(read_file(box.home() / ".config/opencode/opencode.json"))["mcp"]["velto"]["command"],
            ordered_json::array({velto_binary().string(), "mcp", "--tools=agent", "--database", database}));
  run({"pi"});
  const std::string extension = read_file(box.home() / ".pi/agent/packages/velto/velto.ts");
  const std::string words = "\"--data-dir\", " + ordered_json(data).dump();
  EXPECT_NE(extension.find("[\"hook\", event, " + words + "]"), std::string::npos);
  EXPECT_NE(extension.find("\"--tools=\" + MCP_TOOLS, " + words + "]"), std::string::npos);
  EXPECT_NE(extension.find("\"--session\", id, " + words + ", \"--\""), std::string::npos);

  // Removal, with the store named or not, finds every entry.
  run({"claude-code", "--uninstall"});
  EXPECT_EQ(read_file(box.home() / ".claude.json"), "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(read_file(box.home() / ".claude/settings.json").find("velto"), std::string::npos);
  EXPECT_EQ(setup_in(box, {"codex", "--uninstall"}).status, 0);
  EXPECT_FALSE(fs::exists(box.home() / ".codex/config.toml"));
}

// A store path a shell would act on inside the hook command's quotes is refused before anything
// is written; the server entries alone carry it safely.
TEST(SetupNamedStore, AStorePathAShellWouldReadIsRefusedForHooks) {
  CliSandbox box;
  const std::string data = (box.root() / "a$HOME b").string();
  const auto hooked = setup_in(box, {"claude-code", "--hooks"}, {{"VELTO_DATA_DIR", data}});
  EXPECT_EQ(hooked.status, 1);
  EXPECT_EQ(hooked.err, "Error: the store path " + ordered_json(data).dump() +
                            " holds a character that a shell acts on inside quotes (\", $, `, \\, % or a control "
                            "character); keep the store in a plain directory and run setup again\n");
  EXPECT_FALSE(fs::exists(box.home() / ".claude.json"));
  EXPECT_EQ(setup_in(box, {"cursor"}, {{"VELTO_DATA_DIR", data}}).status, 0);
  EXPECT_EQ(ordered_json::parse(read_file(box.home() / ".cursor/mcp.json"))["mcpServers"]["velto"]["args"],
            ordered_json::array({"mcp", "--tools=agent", "--data-dir", data}));
}

const std::string kInstalling = "velto setup: installing the semantic search model (13 MB)...\n";
const std::string kNotInstalled = "velto setup: the semantic model was not installed (";
const std::string kWordsOnly =
    "); search works by words only until it is -- run `velto model install`, or `velto model install --from "
    "<directory>` without a network\n";

TEST_F(SetupCommand, TheModelStepInstallsAMissingModelAfterTheFlowAndIsQuietOnceItIsThere) {
  HttpStandIn server;
  const auto contents = fixture_model_contents();
  server.route("/m/config.json", {.body = contents[semantic::kConfigFile]});
  server.route("/m/model.safetensors", {.body = contents[semantic::kWeightsFile]});
  server.route("/m/tokenizer.json.gz", {.body = contents[semantic::kTokenizerFile]});
  const Env env{{"VELTO_MODEL_URL", server.base() + "/m"}};

  const auto first = setup_named_in(sandbox, {"--context", "slim"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(report_of(first)["agents"].size(), setup::AGENT_TABLE.size());
  EXPECT_EQ(first.err, "velto setup: saved the context size slim (20 memories a session) in " +
                           (sandbox.data() / "settings.json").string() + "\n" + kInstalling +
                           "velto setup: installed at " + (sandbox.data() / "model").string() + "\n");
  EXPECT_EQ(read_binary_file(sandbox.data() / "model" / "model.safetensors"), contents[semantic::kWeightsFile]);

  const auto again = setup_named_in(sandbox, {"cursor"}, env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(SetupModelStep, NeverFailsTheCommandAndSpeaksOnlyWhenItShould) {
  const std::string refused = "http://127.0.0.1:1";
  struct Case {
    std::string why;
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> settings;  // settings.json as written before the run
    bool other_model = false;             // data/model holds a model this build does not accept
    std::string err_starts;               // both empty: nothing on standard error
    std::string err_ends;
  };
  const std::vector<Case> cases{
      {"uninstall without an agent skips the step", {"--uninstall"}, {{"VELTO_MODEL_URL", refused}}},
      {"uninstall of an agent skips the step", {"cursor", "--uninstall"}, {{"VELTO_MODEL_URL", refused}}},
      {"semantic search switched off", {}, {{"VELTO_MODEL_URL", refused}}, R"({"semantic_search": false})"},
      {"a model in VELTO_MODEL_DIR counts as installed",
       {"cursor"},
       {{"VELTO_MODEL_URL", refused}, {"VELTO_MODEL_DIR", fixture_model_dir().string()}}},
      {"a dry run says what it would install",
       {"--dry-run"},
       {{"VELTO_MODEL_URL", refused}},
       std::nullopt,
       false,
       "velto setup: the semantic model is not installed, so search is by words only; looked in ",
       " (not installing: dry run)\n"},
      {"a dry run of an agent names the model it would replace",
       {"cursor", "--dry-run"},
       {},
       std::nullopt,
       true,
       "velto setup: the semantic model at ",
       " (not installing: dry run)\n"},
      {"an unreadable settings file still lets the step run, the cause chained after the error",
       {},
       {{"VELTO_MODEL_URL", refused}},
       "{ not json",
       false,
       kInstalling + kNotInstalled + "could not reach " + refused + "/config.json: ",
       kWordsOnly},
      {"no address to download from: no download is announced, one line says how to give one",
       {"cursor"},
       {},
       R"({"semantic_search": true})",
       false,
       "velto setup: the semantic model is not installed, so search works by words only: this build of velto "
       "names no address to download the model from; give one with `velto model install --url URL`",
       "copy the files with `velto model install --from <directory>`\n"},
      {"the plain listing alike",
       {},
       {},
       std::nullopt,
       false,
       "velto setup: the semantic model is not installed, so search works by words only: this build of velto "
       "names no address",
       "`velto model install --from <directory>`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CliSandbox box;
    if (c.settings) put(box.data() / "settings.json", *c.settings);
    if (c.other_model) put(box.data() / "model" / "config.json", "{}");
    const auto run = setup_named_in(box, c.args, c.env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(report_of(run).is_null());
    if (c.err_starts.empty() && c.err_ends.empty()) {
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_TRUE(run.err.starts_with(c.err_starts)) << run.err;
    EXPECT_TRUE(run.err.ends_with(c.err_ends)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.err_starts.starts_with(kInstalling) ? 2 : 1)
        << run.err;
    EXPECT_FALSE(fs::exists(box.data() / "model" / "model.safetensors"));
  }
}

}  // namespace commands_setup_test
}  // namespace velto::testing

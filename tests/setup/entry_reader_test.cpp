/*
 * Checks that velto's own entry can be read back from the configuration format of each agent.
 * Codex headers are classified by codex_header and compared with what a real TOML parser makes of
 * the same text. read_velto_entry is then tested on files as users leave them, and on the output
 * of the writers for JSON, TOML, YAML and hooks; the Pi extension has its own reader. Results are
 * compared as JSON through as_json, so a failure prints the whole entry.
 */
#include "setup/entry_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "setup/dsh.hpp"
#include "setup/mcp.hpp"
#include "setup/pi.hpp"
#include "setup/render.hpp"
#include "support/config_parsers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::setup {
namespace entry_reader_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::parse_toml;
using Kind = CodexHeader::Kind;

// An absent command becomes null, which keeps it apart from a command that is an empty string.
ordered_json as_json(const VeltoEntry& entry) {
  return {{"unreadable", entry.unreadable},
          {"server", entry.server},
          {"command", entry.command ? ordered_json(*entry.command) : ordered_json()},
          {"args", entry.args},
          {"hooks", entry.hook_commands}};
}

// Builds the expected result for text that could be read. The unreadable case calls as_json
// directly, since unreadable is fixed to false here.
ordered_json entry(bool server, std::optional<std::string> command = std::nullopt, std::vector<std::string> args = {},
                   std::vector<std::string> hooks = {}) {
  return as_json({false, server, std::move(command), std::move(args), std::move(hooks)});
}

// What a real TOML reader makes of the line, told by where the keys after it land; none when
// the text does not parse.
std::optional<Kind> kind_toml_reads(const ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  // Keys at the top level mean that the line opened no table: it was a comment or an ordinary key.
  // This must be asked first, because the later answers all take a table for granted.
  if (doc.contains("args")) return Kind::None;
  const auto servers = doc.find("mcp_servers");
  // "[[mcp_servers]]" ends here, since it makes mcp_servers an array and not a table of servers.
  if (servers == doc.end() || !servers->is_object()) return Kind::Other;
  if (servers->contains("args")) return Kind::Servers;
  const auto velto = servers->find("velto");
  if (velto == servers->end()) return Kind::Other;
  if (velto->is_array()) return Kind::Array;
  // velto exists but the keys landed deeper, as below "[mcp_servers.velto.env]", so the header
  // opened a table inside velto's.
  return velto->contains("args") ? Kind::Server : Kind::Inside;
}

// Each header line above velto's command and args, read by the one function and by a real TOML
// reader alike, and through the callers that read Codex's file: the configured check and the
// tool selection a rewrite keeps.
TEST(SetupEntryReader, CodexHeadersReadAsTomlReadsThem) {
  struct Case {
    std::string line;
    Kind kind;
    bool plain = false;  // for velto's own tables: the writer edits this spelling
  };
  const std::vector<Case> cases{
      {"[mcp_servers.velto]", Kind::Server, true},
      {"  [mcp_servers.velto]  # mine [x]", Kind::Server, true},
      {"[mcp_servers.\"velto\"]", Kind::Server, true},
      {"[mcp_servers.\"vel\\u0074o\"]", Kind::Server, true},
      {"[mcp_servers.'velto']", Kind::Server},
      {"[\"mcp_servers\".velto]", Kind::Server},
      {"[ mcp_servers . velto ]", Kind::Server},
      {"[\tmcp_servers.velto]#x", Kind::Server},
      {"[mcp_servers.velto.env]", Kind::Inside, true},
      {"[mcp_servers . velto . env]", Kind::Inside},
      {"[[mcp_servers.velto.tools]]", Kind::Inside, true},
      {"[[mcp_servers.velto]]", Kind::Array},
      {"[mcp_servers]", Kind::Servers},
      {"[ mcp_servers ] # all of them", Kind::Servers},
      {"[mcp_servers.velto2]", Kind::Other},
      {"[mcp_servers.\"velto.env\"]", Kind::Other},
      {"[mcp_servers.Velto]", Kind::Other},
      {"[profiles.velto]", Kind::Other},
      {"[[mcp_servers]]", Kind::Other},
      {"# [mcp_servers.velto]", Kind::None},
      {"s = \"[mcp_servers.velto]\"", Kind::None},
  };
  testing::TempDir home;
  // agent_has_velto_server and configured_tools are given only the agent's key and find the file
  // through the home directory, so HOME must point at the temporary one.
  testing::ScopedEnv home_env("HOME", home.path().string());
  const fs::path config = home.path() / ".codex" / "config.toml";
  fs::create_directories(config.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The same two keys follow each header, so only the header decides which table they belong to.
    const std::string text = c.line + "\ncommand = \"/v\"\nargs = [\"mcp\", \"--tools=admin\"]\n";
    // Confirms the expected kind with the parser first, so a wrong row in the table is not
    // mistaken for an error of codex_header.
    EXPECT_EQ(kind_toml_reads(parse_toml(text)), c.kind);
    const auto header = codex_header(c.line);
    EXPECT_EQ(header.kind, c.kind);
    // An array of tables named velto is left out: it is neither the server's table nor one inside
    // it, and the configured check answers no for it.
    const bool velto = c.kind == Kind::Server || c.kind == Kind::Inside;
    if (velto) {
      EXPECT_EQ(header.plain, c.plain);
    }
    EXPECT_EQ(is_codex_server_header(c.line), velto);

    // The temporary stream is closed by the end of this statement, so the two calls below read the
    // finished file.
    std::ofstream(config, std::ios::binary) << text;
    EXPECT_EQ(agent_has_velto_server("codex", {}), velto);
    // Only the server's own table supplies the tool selection. Under "[mcp_servers.velto.env]" the
    // args belong to env, so no selection is found even though velto counts as configured.
    EXPECT_EQ(configured_tools("codex"), c.kind == Kind::Server ? std::optional<std::string>("admin") : std::nullopt);
  }
  // Lines no TOML reader takes are no header of velto's, and the table they would open ends the one before.
  for (const auto& [line, kind] : std::vector<std::pair<std::string, Kind>>{{"[mcp_servers.velto] extra", Kind::None},
                                                                            {"[mcp_servers.velto", Kind::None},
                                                                            {"[mcp_servers.ve lto]", Kind::Other},
                                                                            {"[mcp_servers.\"velto]", Kind::Other},
                                                                            {"[mcp_servers.velto.]", Kind::Other},
                                                                            {"[mcp_servers.\"\\x\"]", Kind::Other}}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(parse_toml(line + "\n").is_null());
    // A missing closing bracket or text after it gives None. A bracketed line whose key is
    // malformed gives Other, so the keys after it are not credited to the table before.
    EXPECT_EQ(codex_header(line).kind, kind);
  }
}

// A dotted key or an inline table of velto's makes the writer refuse; one of a server with a
// name of its own, or under another table, is the user's and the writer adds velto's beside it.
TEST(SetupEntryReader, CodexKeysAreVeltosOnlyOnItsOwnPath) {
  // In the third text the dotted key lies below profiles.p, so its full path is
  // profiles.p.mcp_servers.velto and does not clash with velto's table.
  for (std::string text : {"mcp_servers.velto2.command = \"x\"\n", "[mcp_servers]\nvelto2 = { command = \"x\" }\n",
                           "[profiles.p]\nmcp_servers.velto.command = \"x\"\n"}) {
    SCOPED_TRACE(text);
    const auto written = write_codex_server_table(text, "/v", kDefaultTools);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(parse_toml(*written)["mcp_servers"]["velto"]["command"], "/v");
  }
  for (std::string text :
       {"[ mcp_servers ]\n\"velto\" = { command = \"x\" }\n", "mcp_servers . 'velto'.command = 1\n"}) {
    SCOPED_TRACE(text);
    // Both texts already define mcp_servers.velto, once by a quoted name and once with blanks
    // around the dot. TOML forbids defining a table twice, so adding another would make the file
    // unparsable.
    EXPECT_FALSE(write_codex_server_table(text, "/v", kDefaultTools));
  }
}

// The entry each format holds as users leave it: other servers and hooks beside velto's, comments,
// literal strings, arguments that are not strings, and tables inside velto's that are not the server.
TEST(SetupEntryReader, EachFormatReadsOnlyVeltosEntry) {
  // expected holds the complete result, so a value picked up from a neighbouring server, sub-table
  // or hook shows as a difference.
  struct Case {
    std::string name;
    McpConfigKind kind;
    std::string text;
    ordered_json expected;
  };
  // Stands beside velto's hook in the same event and must not appear in the result.
  const std::string user_hook = R"({"hooks": [{"type": "command", "command": "mine.sh"}]})";
  const std::string velto_hook = R"({"hooks": [{"command": "velto hook session-start"}]})";
  // An argument that is not a string reads as an empty one, so those after it keep their
  // positions. An entry called velto counts as a server even when its value is no object, but a
  // container that is no object holds none. In TOML a "#" or "]" inside quotes is plain text, and
  // command and args of velto.env are not taken. The unmarked YAML item without a serverName
  // yields its command but no server, while one with another serverName yields nothing.
  const std::vector<Case> cases{
      {"json server and hooks", McpConfigKind::JsonMcpServers,
       R"({"mcpServers": {"a": {"command": "/a"}, "velto": {"command": "/v", "args": ["mcp", 5, "--tools=x"]}},)"
       R"( "hooks": {"Stop": [)" +
           user_hook + ", " + velto_hook + R"(], "Other": 1}} // mine)",
       entry(true, "/v", {"mcp", "", "--tools=x"}, {"velto hook session-start"})},
      {"json command array", McpConfigKind::JsonMcpLocal, R"({"mcp": {"velto": {"command": ["/v", "mcp", true]}}})",
       entry(true, "/v", {"mcp", ""})},
      {"zcode events", McpConfigKind::JsonMcpDotServers,
       R"({"mcp": {"servers": {"velto": {}}}, "hooks": {"enabled": true, "events": {"SessionStart": [)" + velto_hook +
           "]}}}",
       entry(true, std::nullopt, {}, {"velto hook session-start"})},
      {"json velto not an object", McpConfigKind::JsonServers, R"({"servers": {"velto": "x"}})", entry(true)},
      {"json container not an object", McpConfigKind::JsonMcpServers, R"({"mcpServers": ["velto"]})", entry(false)},
      {"json unreadable", McpConfigKind::JsonMcpServers, R"({"mcpServers": {)",
       as_json({true, false, std::nullopt, {}, {}})},
      {"toml", McpConfigKind::TomlMcpServers,
       "[mcp_servers.velto] # mine\ncommand = 'C:\\v' # literal\nargs = ['mcp', \"--tools=a#b\"] # set\n"
       "[mcp_servers.velto.env]\ncommand = \"/env\"\nargs = [\"env\"]\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\n"
       "command = \"mine.sh\"\n[[hooks.Stop.hooks]]\ncommand = \"\\\"/opt/velto\\\" hook session-stop\"\n",
       entry(true, "C:\\v", {"mcp", "--tools=a#b"}, {"\"/opt/velto\" hook session-stop"})},
      {"toml other server", McpConfigKind::TomlMcpServers, "[mcp_servers.velto2]\ncommand = \"/v\"\nargs = [\"mcp\"]\n",
       entry(false)},
      {"toml sub-table only", McpConfigKind::TomlMcpServers, "[mcp_servers.velto.env]\ncommand = \"/v\"\n",
       entry(true)},
      {"toml odd arguments", McpConfigKind::TomlMcpServers,
       "[mcp_servers.\"velto\"]\nargs = [\"mcp\", 1, [\"a\", \"]\"], {x = 2}, \"--tools=\\u00e9\"]\n",
       entry(true, std::nullopt, {"mcp", "", "", "", "--tools=\u00e9"})},
      {"yaml marked after the user's", McpConfigKind::YamlPatch,
       "- insert:\n    - id: mine\n      config:\n        serverName: other\n        command: '/other'\n"
       "        args: ['x', '--data-dir', '/o']\n\n" +
           std::string(kDshPatchMarker) +
           "\n- insert:\n    - id: mcp-velto\n      config:\n        serverName: velto\n"
           "        command: '/it''s/velto'\n        args: ['mcp', '--tools=agent']\n",
       entry(true, "/it's/velto", {"mcp", "--tools=agent"})},
      {"yaml unmarked", McpConfigKind::YamlPatch, "- insert:\n      config:\n        command: '/gone/velto'\n",
       entry(false, "/gone/velto")},
      {"yaml another server", McpConfigKind::YamlPatch,
       "- insert:\n    - config:\n        serverName: other\n        command: '/other'\n", entry(false)},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json(read_velto_entry(c.text, c.kind)), c.expected) << c.name;
}

// What each writer writes is read back whole: the program, the selection and the store's words,
// through each format's quoting, and the hook commands among the user's own.
TEST(SetupEntryReader, WhatEachWriterWritesReadsBack) {
  // The path mixes an apostrophe, double quotes and a backslash, so each format must escape
  // something: YAML doubles the apostrophe in single quotes, while JSON escapes the double quotes
  // and the backslash.
  const std::string exe = "/opt/it's \"v\"\\/velto";
  const std::vector<std::string> store{"--data-dir", "/d/it's mine"};
  // The store's words come after the tool selection, and "/d/it's mine" must remain one argument
  // despite its blank.
  const ordered_json server = entry(true, exe, {"mcp", "--tools=admin", "--data-dir", "/d/it's mine"});
  // These kinds differ in where the servers are kept and in how the command is written, yet all
  // must read back to the same entry.
  for (auto kind : {McpConfigKind::JsonMcpServers, McpConfigKind::JsonServers, McpConfigKind::JsonMcpLocal,
                    McpConfigKind::JsonMcpDotServers, McpConfigKind::JsonMcpServersTransport}) {
    const auto text = apply_json_mcp_entry("/h/a.json", std::nullopt, kind, exe, "admin", store);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(as_json(read_velto_entry(*text, kind)), server) << *text;
  }
  // Starts from another server whose name begins with velto and whose args are empty, so mixing
  // the two up would lose velto's arguments.
  const auto toml = write_codex_server_table(std::string("[mcp_servers.velto2]\nargs = []\n"), exe, "admin", store);
  ASSERT_TRUE(toml) << toml.error().message;
  EXPECT_EQ(as_json(read_velto_entry(*toml, McpConfigKind::TomlMcpServers)), server) << *toml;
  const auto yaml = render_dsh_patch(std::nullopt, exe, "admin", store);
  ASSERT_TRUE(yaml) << yaml.error().message;
  EXPECT_EQ(as_json(read_velto_entry(*yaml, McpConfigKind::YamlPatch)), server) << *yaml;
  // The Pi extension is read by a function of its own and not through an McpConfigKind.
  EXPECT_EQ(as_json(read_pi_extension(render_pi_extension(exe, "admin", store))), server);
  // An empty program path reads back as no command, while the server and its arguments are still
  // reported.
  EXPECT_EQ(as_json(read_pi_extension(render_pi_extension("", "agent"))),
            entry(true, std::nullopt, {"mcp", "--tools=agent"}));

  // Simpler than the path above: in hook commands the program stands between double quotes, and
  // the apostrophe can stay as it is.
  const fs::path hook_exe = "/opt/it's/velto";
  std::vector<std::string> hooks;
  for (const auto& event : HOOK_EVENTS)
    hooks.push_back("\"/opt/it's/velto\" hook " + std::string(event.hook_name) + " --data-dir \"/d/it's mine\"");
  // Begins with the user's mine.sh under Stop, which must not be reported. Writing hooks adds no
  // server entry, hence false in the expectation.
  const auto claude = render_claude_hooks("/h/settings.json",
                                          std::string(R"({"hooks": {"Stop": [{"hooks": [{"command": "mine.sh"}]}]}})"),
                                          HOOK_EVENTS, hook_exe, store);
  ASSERT_TRUE(claude) << claude.error().message;
  EXPECT_EQ(as_json(read_velto_entry(*claude, McpConfigKind::JsonMcpServers)), entry(false, std::nullopt, {}, hooks));
  // With no file to begin with, the writer creates the document, and its hooks are read by the
  // kind that looks below events.
  const auto zcode = render_zcode_hooks("/h/config.json", std::nullopt, HOOK_EVENTS, hook_exe, store);
  ASSERT_TRUE(zcode) << zcode.error().message;
  EXPECT_EQ(as_json(read_velto_entry(*zcode, McpConfigKind::JsonMcpDotServers)), entry(false, std::nullopt, {}, hooks));
  // In TOML each hook is an item in an array of tables, and the user's own Stop hook comes first
  // in the file.
  const auto codex = render_codex_hooks(std::string("[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ncommand = \"mine.sh\"\n"),
                                        HOOK_EVENTS, hook_exe, store);
  ASSERT_TRUE(codex) << codex.error().message;
  EXPECT_EQ(as_json(read_velto_entry(*codex, McpConfigKind::TomlMcpServers)), entry(false, std::nullopt, {}, hooks));
}

}  // namespace entry_reader_test
}  // namespace velto::setup

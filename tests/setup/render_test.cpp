/*
 * Checks the functions that turn a settings file's text into the same text with velto's hooks
 * added or removed, for the Claude, ZCode and Codex formats. Each renderer first takes out the
 * velto commands it recognises and then adds the current ones, so a second run on its own output
 * must give identical bytes. Removal must leave the user's hooks, empty lists and formatting in
 * place. Input whose shape does not fit is refused with an error instead of being overwritten.
 */
#include "setup/render.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "setup/mcp.hpp"
#include "support/config_parsers.hpp"

namespace velto::setup {
namespace render_test {

using nlohmann::ordered_json;
using testing::parse_toml;

// The tests create neither path: the renderers receive the file's text as an argument, and kFile
// shows up in the error messages.
const std::filesystem::path kExe = "/opt/velto/bin/velto";
const std::filesystem::path kFile = "/h/.claude/settings.json";

// Uses EXPECT because ASSERT needs a function returning void. On failure it reports the error and
// returns a null value, so the caller's next checks fail instead of reading a missing result.
ordered_json parsed(const SetupResult<std::string>& text) {
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text ? ordered_json::parse(*text) : ordered_json();
}

TEST(SetupRender, MatcherTable) {
  // The program name must follow the start, a quote or a path separator, so "xvelto" is out. The
  // event word must be one velto uses, so "velto hook stop" is out. Text after the event is
  // allowed, but an option between the name and "hook" is not. The space before "hook" may be
  // missing, and "Velto.exe" matches while "velto.EXE" does not.
  const std::vector<std::pair<std::string, bool>> rows{
      {"\"C:\\Tools\\Velto.exe\" hook session-start", true},
      {"velto hook session-stop --verbose", true},
      {"/usr/local/bin/velto hook user-prompt-submit", true},
      {"'velto' hook subagent-stop", true},
      {"veltohook session-start", true},
      {"\"/opt/velto/bin/velto\" hook post-compaction", true},
      {"velto.EXE hook session-start", false},
      {"velto --data-dir x hook session-start", false},
      {"other-tool hook session-start", false},
      {"velto hook stop", false},
      {"xvelto hook session-start", false},
  };
  for (const auto& [command, accepted] : rows) EXPECT_EQ(match_velto_hook_command(command), accepted) << command;
}

TEST(SetupRender, ClaudeFreshFileAndIdentity) {
  // No file, an empty file and one with only whitespace all count as a fresh start.
  for (const std::optional<std::string>& start :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \n\t"}}) {
    auto text = render_claude_hooks(kFile, start, HOOK_EVENTS, kExe);
    const auto root = parsed(text);
    ASSERT_EQ(root.size(), 1u);
    const auto& hooks = root["hooks"];
    std::vector<std::string> names;
    for (const auto& [k, v] : hooks.items()) names.push_back(k);
    // The keys keep the order in which they were added, since ordered_json does not sort them.
    EXPECT_EQ(names, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "SubagentStop", "SessionEnd"}));
    // SessionStart gets two groups: one for "startup|clear" and one that runs post-compaction.
    EXPECT_EQ(hooks["SessionStart"].size(), 2u);
    EXPECT_EQ(hooks["SessionStart"][0]["matcher"], "startup|clear");
    // The program is quoted inside the command, so a path with spaces still reaches the shell as
    // one word.
    EXPECT_EQ(hooks["SessionStart"][1]["hooks"][0],
              (ordered_json{
                  {"type", "command"}, {"command", "\"/opt/velto/bin/velto\" hook post-compaction"}, {"timeout", 10}}));
    EXPECT_FALSE(hooks["SessionEnd"][0].contains("matcher"));
    EXPECT_EQ(hooks["SessionEnd"][0]["hooks"][0]["timeout"], 3);
    // Running the writer on its own output changes nothing.
    EXPECT_EQ(render_claude_hooks(kFile, *text, HOOK_EVENTS, kExe).value(), *text);
  }
}

TEST(SetupRender, ClaudeKeepsTheUsersHooks) {
  // The text mixes a user's own group, a group with only velto's command, an empty list and a
  // group holding both, and it is indented by four spaces.
  const std::string user = R"({
    "model": "x",
    "hooks": {
        "SessionStart": [{"hooks": [{"type": "command", "command": "mine.sh"}]}],
        "Stop": [{"hooks": [{"type": "command", "command": "velto hook session-stop"}]}],
        "Notification": [],
        "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "velto hook user-prompt-submit"},
                                        {"type": "command", "command": "lint.sh"}]}]
    }
})";
  auto text = render_claude_hooks(kFile, user, HOOK_EVENTS, kExe);
  const auto root = parsed(text);
  const auto& hooks = root["hooks"];
  EXPECT_FALSE(hooks.contains("Stop"));         // emptied by taking velto's group out
  EXPECT_TRUE(hooks.contains("Notification"));  // the user's own empty list stays
  // One group of the user's plus velto's two. The user's group stays first because velto's are
  // appended.
  EXPECT_EQ(hooks["SessionStart"].size(), 3u);
  EXPECT_EQ(hooks["SessionStart"][0]["hooks"][0]["command"], "mine.sh");
  // The user's command in a mixed group survives, velto's goes.
  EXPECT_EQ(hooks["UserPromptSubmit"][0]["hooks"],
            ordered_json::parse(R"([{"type": "command", "command": "lint.sh"}])"));
  EXPECT_EQ(text->substr(0, 6), "{\n    ");  // the file's own indentation

  auto removed = remove_velto_json_hooks(*text);
  ASSERT_TRUE(removed);
  const auto back = ordered_json::parse(*removed);
  // Three groups less velto's two leave one. SessionEnd held nothing but velto's group, so its key
  // goes as well.
  EXPECT_EQ(back["hooks"]["SessionStart"].size(), 1u);
  EXPECT_EQ(back["hooks"]["UserPromptSubmit"].size(), 1u);
  EXPECT_FALSE(back["hooks"].contains("SessionEnd"));
  EXPECT_TRUE(back["hooks"].contains("Notification"));
  // Nothing of velto's left: the bytes come back as they are.
  EXPECT_EQ(remove_velto_json_hooks(*removed).value(), *removed);
  // The compact text has no velto hook, so it is returned untouched, not parsed and printed again.
  EXPECT_EQ(remove_velto_json_hooks("{\"a\":1}").value(), "{\"a\":1}");
}

TEST(SetupRender, Refusals) {
  struct Row {
    std::string text;
    std::string message;
  };
  // The shape is checked from the outside in: the whole text, then "hooks", then the event that
  // would be extended. The message names the level that failed, and a syntax error gives just
  // "parse" and the path.
  const std::vector<Row> rows{
      {"[1]", "/h/.claude/settings.json must contain a JSON object"},
      {"{\"hooks\": []}", "hooks in /h/.claude/settings.json must contain a JSON object"},
      {"{\"hooks\": {\"SessionEnd\": \"x\"}}", "hooks.SessionEnd in /h/.claude/settings.json must contain an array"},
      {"{", "parse /h/.claude/settings.json"},
  };
  for (const auto& row : rows) {
    auto text = render_claude_hooks(kFile, row.text, HOOK_EVENTS, kExe);
    ASSERT_FALSE(text) << row.text;
    EXPECT_EQ(text.error().message, row.message);
  }
  // Velto writes nothing under Notification, so its odd value is not checked. A null "hooks" is
  // treated like a missing one.
  EXPECT_TRUE(render_claude_hooks(kFile, "{\"hooks\": {\"Notification\": \"x\"}}", HOOK_EVENTS, kExe));
  EXPECT_TRUE(render_claude_hooks(kFile, "{\"hooks\": null}", HOOK_EVENTS, kExe));
  // A switch the user turned off is not turned back on: rendering stops with an error that names
  // the setting.
  auto zoff = render_zcode_hooks("/h/z.json", "{\"hooks\": {\"enabled\": false}}", HOOK_EVENTS.first(3), kExe);
  ASSERT_FALSE(zoff);
  EXPECT_TRUE(zoff.error().message.starts_with("/h/z.json sets hooks.enabled to false"));
  // Empty text is a fresh start for rendering but an error for removal.
  EXPECT_FALSE(remove_velto_json_hooks(""));
  // A path a shell would act on inside quotes is refused for hook commands.
  for (std::string bad :
       {"/o/$x/velto", "/o/a\"b/velto", "/o/`x`/velto", "/o/a\\b/velto", "/o/a%b/velto", "/o/a\nb/velto"})
    EXPECT_FALSE(render_claude_hooks(kFile, std::nullopt, HOOK_EVENTS, bad)) << bad;
}

TEST(SetupRender, ZCodeNestsTheGroupsUnderEvents) {
  // ZCode is given the first three entries of HOOK_EVENTS. They include both SessionStart groups
  // but not SubagentStop, and the SessionEnd key seen below is the user's own.
  auto text = render_zcode_hooks("/h/z.json", "{\"mcp\": {}, \"hooks\": {\"events\": {\"SessionEnd\": []}}}",
                                 HOOK_EVENTS.first(3), kExe);
  const auto root = parsed(text);
  std::vector<std::string> names;
  for (const auto& [k, v] : root["hooks"].items()) names.push_back(k);
  // "events" was already there, so the added "enabled" lands after it; in a fresh file "enabled"
  // comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"events", "enabled"}));
  EXPECT_EQ(root["hooks"]["enabled"], true);
  EXPECT_EQ(root["hooks"]["events"]["SessionStart"].size(), 2u);
  EXPECT_TRUE(root["hooks"]["events"].contains("SessionEnd"));
  EXPECT_FALSE(root["hooks"]["events"].contains("SubagentStop"));
  EXPECT_EQ(render_zcode_hooks("/h/z.json", *text, HOOK_EVENTS.first(3), kExe).value(), *text);
  auto fresh = parsed(render_zcode_hooks("/h/z.json", std::nullopt, HOOK_EVENTS.first(3), kExe));
  EXPECT_EQ(fresh["hooks"].begin().key(), "enabled");
  // Removal with the server entry takes the groups out too.
  auto with_server = apply_json_mcp_entry("/h/z.json", *text, McpConfigKind::JsonMcpDotServers, "/opt/velto", "agent");
  auto removed = remove_json_server_entry(*with_server, McpConfigKind::JsonMcpDotServers);
  const auto back = ordered_json::parse(removed.value());
  // Velto's events disappear completely while the user's empty SessionEnd list is kept.
  EXPECT_EQ(back["hooks"]["events"], ordered_json::parse("{\"SessionEnd\": []}"));
}

TEST(SetupRender, CodexBlocks) {
  const std::string table =
      "[mcp_servers.velto]\ncommand = \"/opt/velto/bin/velto\"\nargs = [\"mcp\", \"--tools=agent\"]\n";
  auto text = render_codex_hooks(table, HOOK_EVENTS, kExe);
  ASSERT_TRUE(text);
  // The hook blocks go after the existing table. The command is a TOML string with quotes inside,
  // so in the file it reads "\"/opt/velto/bin/velto\" hook session-start".
  EXPECT_TRUE(text->starts_with(table +
                                "\n[[hooks.SessionStart]]\nmatcher = \"startup|clear\"\n\n"
                                "[[hooks.SessionStart.hooks]]\ntype = \"command\"\n"
                                "command = \"\\\"/opt/velto/bin/velto\\\" hook session-start\"\ntimeout = 10\n\n"));
  EXPECT_TRUE(text->ends_with("timeout = 3\n"));
  const auto doc = parse_toml(*text);
  // Parsing the output proves it is valid TOML, which the text comparisons alone would not.
  ASSERT_TRUE(doc.is_object()) << *text;
  EXPECT_EQ(doc["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["SessionEnd"][0]["hooks"][0]["command"], "\"/opt/velto/bin/velto\" hook session-stop");
  EXPECT_EQ(render_codex_hooks(*text, HOOK_EVENTS, kExe).value(), *text);
  // The table stays where it is on a second install, so the whole file is unchanged.
  EXPECT_EQ(write_codex_server_table(*text, "/opt/velto/bin/velto", "agent").value(), *text);

  // The user's blocks (and their own command next to velto's) stay; a following table stays too.
  const std::string user =
      "[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"mine.sh\"\n\n"
      "[[hooks.SessionEnd]]\n\n[[hooks.SessionEnd.hooks]]\ncommand = \"velto hook session-stop\"\n"
      "[[hooks.SessionEnd.hooks]]\ncommand = \"tidy.sh\"\n\n[profiles]\nx = 1\n";
  // The SessionEnd block holds velto's command and tidy.sh. Only velto's handler is cut, so
  // tidy.sh moves up to index 0, and velto's new SessionEnd block is separate from it.
  auto mixed = render_codex_hooks(user, HOOK_EVENTS, kExe);
  ASSERT_TRUE(mixed);
  const auto mdoc = parse_toml(*mixed);
  ASSERT_TRUE(mdoc.is_object()) << *mixed;
  EXPECT_EQ(mdoc["hooks"]["Stop"][0]["hooks"][0]["command"], "mine.sh");
  EXPECT_EQ(mdoc["hooks"]["SessionEnd"][0]["hooks"], ordered_json::parse(R"([{"command": "tidy.sh"}])"));
  EXPECT_EQ(mdoc["profiles"]["x"], 1);
  // The text has no velto server table, yet the call still has to take out the hook blocks.
  auto removed = remove_codex_server_table(*mixed, "/h/.codex/config.toml");
  ASSERT_TRUE(removed);
  // Both sides are compared after parsing because blank lines may differ; only the content has to
  // match.
  EXPECT_EQ(parse_toml(*removed), parse_toml("[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\n"
                                             "command = \"mine.sh\"\n[[hooks.SessionEnd]]\n[[hooks.SessionEnd.hooks]]\n"
                                             "command = \"tidy.sh\"\n[profiles]\nx = 1\n"));

  auto crlf = render_codex_hooks(std::string("a = 1\r\n"), HOOK_EVENTS, kExe);
  EXPECT_EQ(crlf->find('\n'), crlf->find("\r\n") + 1);
  // As many "\r" as "\n" means the added blocks use the file's CRLF endings too.
  EXPECT_EQ(std::count(crlf->begin(), crlf->end(), '\n'), std::count(crlf->begin(), crlf->end(), '\r'));
  EXPECT_FALSE(render_codex_hooks(std::string("\xff"), HOOK_EVENTS, kExe));
  // A "hooks" table already set through a plain header or a dotted key is refused, because the
  // [[hooks...]] blocks cannot simply be added beside it.
  EXPECT_FALSE(render_codex_hooks(std::string("[hooks]\nx = 1\n"), HOOK_EVENTS, kExe));
  EXPECT_FALSE(render_codex_hooks(std::string("hooks.Stop = []\n"), HOOK_EVENTS, kExe));
}

// A header with a comment after it still opens a table of its own: the user's table after
// velto's blocks is not taken for a part of them.
TEST(SetupRender, CodexHeadersWithACommentAreHeaders) {
  const std::string user = "[profiles.w] # mine\nmodel = \"x\"\n";
  auto text = render_codex_hooks(user, HOOK_EVENTS, kExe);
  ASSERT_TRUE(text) << text.error().message;
  const std::string later = "[profiles.z] # later\nmodel = \"y\"\n";
  const std::string both = *text + "\n" + later;
  auto again = render_codex_hooks(both, HOOK_EVENTS, kExe);
  ASSERT_TRUE(again);
  // Rendering cuts the old hook blocks and appends new ones at the end, so the later table moves
  // up to sit right after the user's first one.
  EXPECT_TRUE(again->starts_with(user + "\n" + later + "\n[[hooks.SessionStart]]")) << *again;
  EXPECT_EQ(remove_codex_server_table(both, "/h/.codex/config.toml").value(), user + "\n" + later);
  // Codex's own trust table is no clash, with or without a comment on its header.
  EXPECT_TRUE(render_codex_hooks(std::string("[hooks.state] # note\n"), HOOK_EVENTS, kExe));
  // [hooks.Stop] makes the event a single table, while the hook blocks need it to be an array of
  // tables.
  EXPECT_FALSE(render_codex_hooks(std::string("[hooks.Stop] # note\n"), HOOK_EVENTS, kExe));
}

// ZCode's one file: the "enabled" setup added goes with velto's groups, one the user set stays.
TEST(SetupRender, ZCodeRemovalTakesTheSwitchSetupAdded) {
  // The flag says whether the user's own text sets "enabled". The rows are a user's hook without
  // the switch, one with it, and a file with no "hooks" at all.
  const std::vector<std::pair<std::string, bool>> rows{
      {"{\n  \"hooks\": {\n    \"events\": {\n      \"Stop\": [{\"hooks\": [{\"command\": \"mine.sh\"}]}]\n    }\n  }\n}\n",
       false},
      {"{\n  \"hooks\": {\n    \"enabled\": true,\n    \"events\": {\"Stop\": [{\"hooks\": [{\"command\": \"a\"}]}]}\n  }\n}\n",
       true},
      {"{\n  \"theme\": 1\n}\n", false},
  };
  for (const auto& [user, user_set] : rows) {
    SCOPED_TRACE(user);
    auto hooked = render_zcode_hooks("/h/z.json", user, HOOK_EVENTS.first(3), kExe);
    ASSERT_TRUE(hooked) << hooked.error().message;
    // After rendering the switch is true in all three rows, so it is removal that has to tell an
    // added one from the user's.
    EXPECT_EQ(parsed(hooked)["hooks"]["enabled"], true);
    auto removed = remove_json_server_entry(*hooked, McpConfigKind::JsonMcpDotServers);
    ASSERT_TRUE(removed) << removed.error().message;
    const auto back = ordered_json::parse(*removed);
    // The contains check must come first: looking up a missing key in a const JSON object is
    // undefined, and the third row has no "hooks".
    EXPECT_EQ(back.contains("hooks") && back["hooks"].contains("enabled"), user_set) << *removed;
    // The comparison is on bytes, so the lists written on one line must also come back on one
    // line.
    EXPECT_EQ(*removed, user);
  }
}

}  // namespace render_test
}  // namespace velto::setup

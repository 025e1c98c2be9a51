/*
 * Pins how the server entry gets into and out of agents' configuration, in the JSON kinds and in
 * the TOML table. The calls take the old text and return the new one or an error, so no test here
 * needs a file on disk; a path passed to a JSON call turns up in its error messages. Results are
 * compared as exact text where the layout matters and as parsed values where the content does. The
 * tests also chain the calls: writing twice must change nothing more, and removing must leave the
 * user's own text.
 */
#include "setup/mcp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/config_parsers.hpp"
#include "support/temp_dir.hpp"

namespace velto::setup {
namespace mcp_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::parse_toml;
using testing::TempDir;

TEST(SetupMcp, MissingFilesGetTheKindsEntry) {
  struct Case {
    McpConfigKind kind;
    std::string expected;
  };
  // The kinds differ in the container's key, in the members beside the command, and in whether
  // program and arguments form one array. JsonMcpDotServers means two nested objects, "mcp" and
  // inside it "servers", not one key with a dot.
  const std::vector<Case> cases{
      {McpConfigKind::JsonMcpServers, R"({"mcpServers":{"velto":{"command":"/v","args":["mcp","--tools=agent"]}}})"},
      {McpConfigKind::JsonServers,
       R"({"servers":{"velto":{"type":"stdio","command":"/v","args":["mcp","--tools=agent"]}}})"},
      {McpConfigKind::JsonMcpLocal,
       R"({"mcp":{"velto":{"type":"local","command":["/v","mcp","--tools=agent"],"enabled":true}}})"},
      {McpConfigKind::JsonMcpDotServers,
       R"({"mcp":{"servers":{"velto":{"type":"stdio","command":"/v","args":["mcp","--tools=agent"]}}}})"},
      {McpConfigKind::JsonMcpServersTransport,
       R"({"mcpServers":{"velto":{"transport":"stdio","enabled":true,"command":"/v","args":["mcp","--tools=agent"]}}})"},
  };
  for (const auto& c : cases) {
    // A file with nothing but blanks counts as a missing one and is not a parse error.
    for (const std::optional<std::string>& old : {std::optional<std::string>{}, std::optional<std::string>{" \n\t"}}) {
      auto text = apply_json_mcp_entry("/h/a.json", old, c.kind, "/v", kDefaultTools);
      ASSERT_TRUE(text) << text.error().message;
      // Parsing and dumping drops the layout but keeps the member order, so the order of "type",
      // "command" and the rest is checked too.
      EXPECT_EQ(ordered_json::parse(*text).dump(), c.expected);
      // The check has to look under the same container as the writer for that kind, or a fresh
      // entry would go unnoticed.
      EXPECT_TRUE(config_text_has_velto(*text, c.kind));
    }
  }
  // Here the layout itself is pinned: two spaces and a final line break for a new file. The last
  // argument is the tool selection and goes behind --tools= as given.
  auto local = apply_json_mcp_entry("/h/a.json", std::nullopt, McpConfigKind::JsonMcpLocal, "/v", "all");
  EXPECT_EQ(*local,
            "{\n  \"mcp\": {\n    \"velto\": {\n      \"type\": \"local\",\n      \"command\": [\n        \"/v\",\n"
            "        \"mcp\",\n        \"--tools=all\"\n      ],\n      \"enabled\": true\n    }\n  }\n}\n");
  // This kind has no entry to build and yields an error, so a caller has to handle it before
  // reading a value.
  EXPECT_EQ(build_mcp_entry(McpConfigKind::PiPackage, "/v", "agent").error().message,
            "Pi registers Velto through its package, not an MCP entry");
}

TEST(SetupMcp, UsersMembersKeepTheirOrderAndRemovalRestoresTheFile) {
  const std::string user =
      "{\n    \"theme\": \"dark\",\n    \"mcpServers\": {\n        \"a\": {\n            \"command\": "
      "\"x\"\n        }\n    }\n}\n";
  auto added = apply_json_mcp_entry("/h/s.json", user, McpConfigKind::JsonMcpServers, "/v", kDefaultTools);
  ASSERT_TRUE(added);
  const auto root = ordered_json::parse(*added);
  // "theme" sorts after "mcpServers", so it comes first only while the order of the old file is
  // kept.
  EXPECT_EQ(root.begin().key(), "theme");
  EXPECT_EQ(root["mcpServers"].begin().key(), "a");
  EXPECT_NE(added->find("\n        \"velto\": {"), std::string::npos);  // four-space style kept
  // A second run on its own output must give the same bytes, so repeated setups do not pile up
  // entries or shift the layout.
  auto again = apply_json_mcp_entry("/h/s.json", *added, McpConfigKind::JsonMcpServers, "/v", kDefaultTools);
  EXPECT_EQ(*again, *added);
  auto removed = remove_json_server_entry(*added, McpConfigKind::JsonMcpServers);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, user);

  // The others keep their places, and velto's member goes with its comma.
  const std::string four = R"({"mcpServers":{"a":1,"velto":{},"b":2,"c":3}})";
  EXPECT_EQ(*remove_json_server_entry(four, McpConfigKind::JsonMcpServers), R"({"mcpServers":{"a":1,"b":2,"c":3}})");
  // A replaced entry keeps its place.
  auto replaced = apply_json_mcp_entry("/h/s.json", four, McpConfigKind::JsonMcpServers, "/v", kDefaultTools);
  // The auto makes a copy. The parsed document is a temporary that is gone at the end of this
  // statement, and a reference into it would dangle.
  auto keys = ordered_json::parse(*replaced)["mcpServers"];
  EXPECT_EQ(std::next(keys.begin()).key(), "velto");
}

TEST(SetupMcp, FilesWithoutVeltoStayByteForByte) {
  // Removal has nothing to do in a file without the entry, and even a root that is an array comes
  // back unchanged, where adding an entry to such a root is an error. Text that cannot be parsed
  // is still refused, as nothing can be said about what it lists.
  for (std::string text : {"{ \"mcpServers\" : {\"a\": 1} }", "// comment\n{\"x\": [1,]}", "not json", "[]"}) {
    auto removed = remove_json_server_entry(text, McpConfigKind::JsonMcpServers);
    if (text == "not json") {
      EXPECT_FALSE(removed);
      continue;
    }
    ASSERT_TRUE(removed) << text;
    EXPECT_EQ(*removed, text);
  }
}

TEST(SetupMcp, ContainerPathErrors) {
  // A null on the way to the container counts as absent and is replaced by an object in its old
  // place, here between "a" and "z". Any other value that is not an object, such as the string
  // below, is refused, since writing over it would lose what the user had there.
  auto null_mcp = apply_json_mcp_entry("/h/c.json", std::string(R"({"a":1,"mcp":null,"z":2})"),
                                       McpConfigKind::JsonMcpDotServers, "/v", kDefaultTools);
  ASSERT_TRUE(null_mcp);
  EXPECT_EQ(
      ordered_json::parse(*null_mcp).dump(),
      R"({"a":1,"mcp":{"servers":{"velto":{"type":"stdio","command":"/v","args":["mcp","--tools=agent"]}}},"z":2})");
  auto string_mcp = apply_json_mcp_entry("/h/c.json", std::string(R"({"mcp":"x"})"), McpConfigKind::JsonMcpDotServers,
                                         "/v", kDefaultTools);
  // The message names the key that is in the way, whereas for a wrong root it names the file
  // alone.
  EXPECT_EQ(string_mcp.error().message, "mcp in /h/c.json must contain a JSON object");
  EXPECT_EQ(apply_json_mcp_entry("/h/c.json", std::string("[1]"), McpConfigKind::JsonMcpServers, "/v", "agent")
                .error()
                .message,
            "/h/c.json must contain a JSON object");
  const auto unparsed =
      apply_json_mcp_entry("/h/c.json", std::string("{,"), McpConfigKind::JsonMcpServers, "/v", "agent").error();
  // The message carries just the path. The parser's own reason is kept as a separate cause, and
  // one_line() joins the two with a colon.
  EXPECT_EQ(unparsed.message, "parse /h/c.json");
  EXPECT_EQ(unparsed.causes.size(), 1u);
}

// Every agent file is read with comments and trailing commas, whatever its name, and they stay.
TEST(SetupMcp, CommentsAndTrailingCommasAreReadInEveryFileAndKept) {
  const std::string commented = "{\n  // mine\n  \"mcp\": {\"velto\": {}, \"other\": {},},\n}\n";
  for (const char* name : {"/h/opencode.jsonc", "/h/opencode.json"}) {
    auto text = apply_json_mcp_entry(name, commented, McpConfigKind::JsonMcpLocal, "/v", "agent");
    ASSERT_TRUE(text) << text.error().message;
    // The empty entry is replaced in its place ahead of "other". The new value goes on one line
    // because its container stands on one line, though the file as a whole has several.
    EXPECT_EQ(*text,
              "{\n  // mine\n  \"mcp\": {\"velto\": {\"type\": \"local\", \"command\": [\"/v\", \"mcp\", "
              "\"--tools=agent\"], \"enabled\": true}, \"other\": {},},\n}\n");
  }
  // An empty object under the key is enough to count as registered; what the entry holds is not
  // looked at here.
  EXPECT_TRUE(config_text_has_velto(commented, McpConfigKind::JsonMcpLocal));
  auto removed = remove_json_server_entry(commented, McpConfigKind::JsonMcpLocal);
  ASSERT_TRUE(removed);
  // As the first member, the entry takes the comma and the blank after it along, and the trailing
  // commas further on stay.
  EXPECT_EQ(*removed, "{\n  // mine\n  \"mcp\": {\"other\": {},},\n}\n");
  // Two slashes in a string are no comment; text that is not JSON even with comments is refused.
  EXPECT_FALSE(config_text_has_velto("{\"mcp\": {\"u\": \"http://velto\"}}", McpConfigKind::JsonMcpLocal));
  const auto unreadable = apply_json_mcp_entry("/h/a.json", std::string("{\"mcp\": {} /* open"),
                                               McpConfigKind::JsonMcpLocal, "/v", "agent");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().one_line(), "parse /h/a.json: unterminated comment at line 1 column 12");
}

// The old table goes together with its subtable, and the new one is written at the end after a
// blank line. A TOML table runs until the next header, so a table put last cannot swallow keys of
// the user's. The comment above the old header stays, but "# about profiles" stands between that
// header and the subtable, so it goes with them.
TEST(SetupMcp, CodexTableIsRewrittenLastAndReadsAsToml) {
  const std::string user =
      "model = \"o3\"\n\n# my servers\n[mcp_servers.velto]\ncommand = \"old\"\n# about profiles\n"
      "[mcp_servers.velto.env]\nX = \"1\"\n[profiles.work]  # mine\nmodel = \"x\"\n";
  auto text = write_codex_server_table(user, "/opt/v\"q", kDefaultTools);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "model = \"o3\"\n\n# my servers\n[profiles.work]  # mine\nmodel = \"x\"\n\n[mcp_servers.velto]\n"
            "command = \"/opt/v\\\"q\"\nargs = [\"mcp\", \"--tools=agent\"]\n");
  // Read with a separate TOML parser, which shows that the escaped quote in the program path comes
  // back as the plain character.
  const auto parsed = parse_toml(*text);
  EXPECT_EQ(parsed["mcp_servers"]["velto"]["command"], "/opt/v\"q");
  EXPECT_EQ(parsed["mcp_servers"]["velto"]["args"].dump(), R"(["mcp","--tools=agent"])");
  EXPECT_EQ(parsed["profiles"]["work"]["model"], "x");
  // The rewrite has to take out the blank line it put before the table, or each run would add one
  // more.
  EXPECT_EQ(*write_codex_server_table(*text, "/opt/v\"q", kDefaultTools), *text);

  auto removed = remove_codex_server_table(*text, "/h/.codex/config.toml");
  ASSERT_TRUE(removed);
  // Removal gives the user's text without the table and without the blank line before it; the
  // older table that was overwritten does not come back.
  EXPECT_EQ(*removed, "model = \"o3\"\n\n# my servers\n[profiles.work]  # mine\nmodel = \"x\"\n");
  EXPECT_FALSE(parse_toml(*removed).contains("mcp_servers"));
  // The name inside a comment is no header, so the text stays as it is.
  EXPECT_EQ(*remove_codex_server_table("a = 1\n# mcp_servers.velto\n", "/h/.codex/config.toml"),
            "a = 1\n# mcp_servers.velto\n");

  auto crlf = write_codex_server_table(std::string("a = 1\r\n"), "/v", kDefaultTools);
  // The line ending comes from the old text and is used for the blank line too. With no old text,
  // as in the check after the next, there is no blank line in front.
  EXPECT_EQ(*crlf, "a = 1\r\n\r\n[mcp_servers.velto]\r\ncommand = \"/v\"\r\nargs = [\"mcp\", \"--tools=agent\"]\r\n");
  EXPECT_EQ(parse_toml(*crlf)["a"], 1);
  EXPECT_EQ(*write_codex_server_table(std::nullopt, "/v", "all"),
            "[mcp_servers.velto]\ncommand = \"/v\"\nargs = [\"mcp\", \"--tools=all\"]\n");
  // A tool selection with a quote or a line break stays one TOML string.
  const auto odd = write_codex_server_table(std::nullopt, "/v", "a\"b\n[x]");
  ASSERT_TRUE(odd);
  // Written raw, the line break would end the string's line and leave [x] at the start of the
  // next, where it reads as a table header.
  EXPECT_EQ(parse_toml(*odd)["mcp_servers"]["velto"]["args"].dump(), R"(["mcp","--tools=a\"b\n[x]"])");
}

TEST(SetupMcp, CodexSpellingsTheLineEditCannotHandleAreRefused) {
  // The first four are other TOML spellings of the same table. Appending the usual header beside
  // them would define the table twice, which TOML forbids. In the last one the line looks like the
  // header but lies inside a multi-line string, so cutting there would damage a value.
  for (std::string text : {"[mcp_servers.'velto']\ncommand = \"x\"\n", "[ mcp_servers.velto ]\n",
                           "[mcp_servers]\nvelto = { command = \"x\" }\n", "mcp_servers.velto.command = \"x\"\n",
                           "s = \"\"\"\n[mcp_servers.velto]\n"}) {
    auto refused = write_codex_server_table(text, "/v", kDefaultTools);
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().message.find("run this again"), std::string::npos);
  }
  // The byte 0xFF occurs nowhere in UTF-8, and TOML has to be UTF-8.
  EXPECT_FALSE(write_codex_server_table(std::string("\xff"), "/v", "agent"));
  // Blanks around the line and double quotes around the name are accepted, and so are subtables.
  // An array of tables in double brackets is something else, and a longer name such as veltox must
  // not match by its beginning.
  EXPECT_TRUE(is_codex_server_header("  [mcp_servers.\"velto\"]  "));
  EXPECT_TRUE(is_codex_server_header("[mcp_servers.velto.env]"));
  EXPECT_FALSE(is_codex_server_header("[[mcp_servers.velto]]"));
  EXPECT_FALSE(is_codex_server_header("[mcp_servers.veltox]"));
}

}  // namespace mcp_test
}  // namespace velto::setup

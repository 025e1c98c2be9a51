/*
 * Pins how JSON with comments and trailing commas is read, and how one value in it is edited while
 * the bytes around it stay as they were. The cases stand in tables: a text goes in, and the result
 * is compared with an exact text or an exact error message. Two helpers open an editor on a text,
 * find the object at a path, make one edit and hand back the new text; the round-trip test feeds
 * the output of one into the other. The last test leaves the editor aside and checks how a whole
 * value is laid out in the style found in an old text.
 */
#include "setup/jsonc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velto::setup {
namespace jsonc_test {

using nlohmann::ordered_json;

// The ordered type keeps "command" ahead of "args". The expected texts below spell the members in
// that order, which a sorting JSON type would turn round.
const ordered_json kVeltoEntry = ordered_json::parse(R"({"command": "/v", "args": ["mcp", "--tools=agent"]})");

// The member `key` added to the object at `path`, as a new member or in place of the old one.
std::string with_member(const std::string& text, const std::vector<std::string>& path, const std::string& key,
                        const ordered_json& value) {
  auto editor = JsoncEditor::open(text);
  EXPECT_TRUE(editor) << (editor ? "" : editor.error().message()) << "\n" << text;
  // The ASSERT macros return without a value and so cannot stand in a function that returns a
  // string. The failure is recorded by EXPECT, and the empty text returned here makes the caller's
  // comparison fail as well.
  if (!editor) return {};
  const JsoncNode* object = editor->find(path);
  EXPECT_NE(object, nullptr) << text;
  if (!object) return {};
  const JsoncItem* old = find_member(*object, key);
  // An existing member has its value replaced where it stands, and a new one goes after the last.
  // Adding the same member twice therefore takes a different branch the second time.
  EXPECT_TRUE(old ? editor->replace(old->value, value) : editor->append(*object, key, value)) << text;
  return editor->text();
}

// The counterpart of with_member. Removal goes by position and not by key, so the key is first
// turned into an index; a path that leads nowhere and a key that is absent both end as an empty
// index, which fails the test and gives back an empty text.
std::string without_member(const std::string& text, const std::vector<std::string>& path, const std::string& key) {
  auto editor = JsoncEditor::open(text);
  EXPECT_TRUE(editor) << (editor ? "" : editor.error().message()) << "\n" << text;
  if (!editor) return {};
  const JsoncNode* object = editor->find(path);
  const auto index = object ? member_index(*object, key) : std::nullopt;
  EXPECT_TRUE(index) << text;
  if (!index) return {};
  EXPECT_TRUE(editor->remove(*object, *index)) << text;
  return editor->text();
}

TEST(SetupJsonc, ReadsWhatTheAgentsReadAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::string>> accepted{
      {"// a\n{ /* b */ \"a\": [1, 2,], \"s\": \"//not a comment /* */\", }\n// end",
       R"({"a":[1,2],"s":"//not a comment /* */"})"},
      {"{\"\\u0076elto\": \"\\ud83d\\ude00\\n\", \"n\": -0.5e+2}", R"({"velto":"😀\n","n":-50.0})"},
      {"[true, false, null, {}, []]", "[true,false,null,{},[]]"},
  };
  for (const auto& [text, value] : accepted) {
    auto parsed = parse_jsonc(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->dump(), value) << text;
  }
  // Lines and columns count from 1. In the first case the slash that opens the comment is the
  // ninth character, so the error points at where the comment starts and not at the end of the
  // text. In "[01]" the 0 is already a whole number, so the complaint is about the 1 in column 3.
  // Of the 600 opening brackets it is the 513th that is refused.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"{\"a\": 1 /* open", "unterminated comment at line 1 column 9"},
      {"[,]", "expected value at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,,]", "expected value at line 1 column 4"},
      {"{\"a\": 1,\n \"a\": 2}", "duplicate field `a` at line 2 column 2"},
      {"{\"a\": \"x\ny\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"a\": \"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{} / x", "expected value at line 1 column 4"},
      {"// nothing but a comment\n", "EOF while parsing a value at line 2 column 1"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[tru]", "expected ident at line 1 column 2"},
      {std::string(600, '['), "recursion limit exceeded at line 1 column 513"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_jsonc(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

// Adding a member and taking it out again gives the very bytes back, in every layout an
// agent's file comes in; adding it a second time changes nothing.
TEST(SetupJsonc, AMemberAddedAndTakenOutLeavesTheRestByteForByte) {
  struct Case {
    // Shown with a failure through SCOPED_TRACE, as the texts alone hardly tell which layout is
    // meant.
    std::string why;
    std::string text;
    // Keys from the root down to the object that is edited; an empty list means the root itself.
    std::vector<std::string> path;
    std::string added;  // the text with the member, when the layout is worth pinning
  };
  // A container spread over lines gets the new member on lines of its own, and one written on a
  // single line stays so. An empty container has no layout to copy, so the file around it decides:
  // in the file indented by four spaces "velto" lands eight spaces in, while {"mcpServers": {}}
  // stays on one line. A bare {} as the root is spread out with two spaces. The separating comma
  // goes right behind the old last value, before a comment on that line, since a comma put after
  // // would be part of the comment.
  const std::vector<Case> cases{
      {"lines",
       "{\n  \"mcpServers\": {\n    \"a\": {}\n  }\n}\n",
       {"mcpServers"},
       "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"velto\": {\n      \"command\": \"/v\",\n      \"args\": [\n"
       "        \"mcp\",\n        \"--tools=agent\"\n      ]\n    }\n  }\n}\n"},
      {"a trailing comma goes on after the new last member",
       "{\n  \"mcpServers\": {\n    \"a\": {},\n  },\n}",
       {"mcpServers"},
       ""},
      {"a comment after the last member stays on its line",
       "{\n  \"mcpServers\": {\n    \"a\": {} // mine\n  }\n}\n",
       {"mcpServers"},
       "{\n  \"mcpServers\": {\n    \"a\": {}, // mine\n    \"velto\": {\n      \"command\": \"/v\",\n      \"args\": [\n"
       "        \"mcp\",\n        \"--tools=agent\"\n      ]\n    }\n  }\n}\n"},
      {"a comma, a block comment and blanks before the line end",
       "{\n  \"mcpServers\": {\n    \"a\": {}, /* x */   \n    // \"b\": {}\n  }\n}\n",
       {"mcpServers"},
       ""},
      {"the closing brace on the last member's line",
       "{\n  \"mcpServers\": {\n    \"a\": {} }\n}\n",
       {"mcpServers"},
       ""},
      {"CRLF without a final line break, tabs",
       "{\r\n\t\"mcpServers\": {\r\n\t\t\"a\": 1\r\n\t}\r\n}",
       {"mcpServers"},
       "{\r\n\t\"mcpServers\": {\r\n\t\t\"a\": 1,\r\n\t\t\"velto\": {\r\n\t\t\t\"command\": \"/v\",\r\n\t\t\t\"args\": [\r\n"
       "\t\t\t\t\"mcp\",\r\n\t\t\t\t\"--tools=agent\"\r\n\t\t\t]\r\n\t\t}\r\n\t}\r\n}"},
      {"a one-line container stays on one line",
       "{\n  \"mcpServers\": {\"a\": {\"command\": \"x\"}}\n}\n",
       {"mcpServers"},
       "{\n  \"mcpServers\": {\"a\": {\"command\": \"x\"}, \"velto\": {\"command\": \"/v\", \"args\": [\"mcp\", "
       "\"--tools=agent\"]}}\n}\n"},
      {"a one-line container with a trailing comma",
       "{\"mcpServers\": {\"a\": 1,}}",
       {"mcpServers"},
       "{\"mcpServers\": {\"a\": 1, \"velto\": {\"command\": \"/v\", \"args\": [\"mcp\", \"--tools=agent\"]},}}"},
      {"an empty container in a file of lines",
       "{\n    \"theme\": 1,\n    \"mcpServers\": {}\n}\n",
       {"mcpServers"},
       "{\n    \"theme\": 1,\n    \"mcpServers\": {\n        \"velto\": {\n            \"command\": \"/v\",\n"
       "            \"args\": [\n                \"mcp\",\n                \"--tools=agent\"\n            ]\n"
       "        }\n    }\n}\n"},
      {"an empty container in a one-line file",
       "{\"mcpServers\": {}}",
       {"mcpServers"},
       "{\"mcpServers\": {\"velto\": {\"command\": \"/v\", \"args\": [\"mcp\", \"--tools=agent\"]}}}"},
      {"an empty container holding a comment",
       "{\n  \"mcpServers\": {\n    // none yet\n  }\n}\n",
       {"mcpServers"},
       "{\n  \"mcpServers\": {\n    // none yet\n    \"velto\": {\n      \"command\": \"/v\",\n      \"args\": [\n"
       "        \"mcp\",\n        \"--tools=agent\"\n      ]\n    }\n  }\n}\n"},
      {"the root", "{\n  // settings\n  \"a\": [1, 2] /* two */\n}\n", {}, ""},
      {"an empty root",
       "{}",
       {},
       "{\n  \"velto\": {\n    \"command\": \"/v\",\n    \"args\": [\n      \"mcp\",\n"
       "      \"--tools=agent\"\n    ]\n  }\n}"},
      {"escapes and other members around it stay as written",
       "{\n  \"mcpServers\": {\n    \"caf\\u00e9\": {\"args\": [\"a\",\"b\"]},\n    \"z\": \"\\/\"\n  },\n  \"k\": 1\n}\n",
       {"mcpServers"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string added = with_member(c.text, c.path, "velto", kVeltoEntry);
    // Cases with no pinned text still go through the parse, the second addition and the removal
    // below.
    if (!c.added.empty()) {
      EXPECT_EQ(added, c.added);
    }
    // Read back with the comment-aware reader, because the edited text may still hold the user's
    // comments and trailing commas.
    auto parsed = parse_jsonc(added);
    ASSERT_TRUE(parsed) << added;
    // Walks down the path by pointer and stays at the root when the path is empty. The pointer is
    // to const, so operator[] cannot quietly add a missing key; each key of the path has to exist.
    const ordered_json* at = &*parsed;
    for (const auto& key : c.path) at = &(*at)[key];
    EXPECT_EQ((*at)["velto"], kVeltoEntry) << added;
    // The member is there by now, so this goes through replace. The text stays the same only if
    // replace lays the value out just as append did.
    EXPECT_EQ(with_member(added, c.path, "velto", kVeltoEntry), added);
    // To match, the removal has to take back the comma that the addition put behind the old last
    // member, and an emptied container has to close up to the form it had.
    EXPECT_EQ(without_member(added, c.path, "velto"), c.text) << added;
  }
}

// Runs two edits on one editor, then single removals from a table. The array is looked up afresh
// before the second edit instead of keeping the node from the first, and the text after both must
// equal the one opened.
TEST(SetupJsonc, ElementsAndMembersElsewhereComeOutCleanly) {
  // Elements go the way members do.
  const std::string list = "{\n  \"packages\": [\n    \"npm:a\" // keep\n  ]\n}";
  auto editor = JsoncEditor::open(list);
  ASSERT_TRUE(editor);
  // Elements of an array have no key, hence the nullopt.
  ASSERT_TRUE(editor->append(*editor->find(std::vector<std::string>{"packages"}), std::nullopt, "/p/velto"));
  EXPECT_EQ(editor->text(), "{\n  \"packages\": [\n    \"npm:a\", // keep\n    \"/p/velto\"\n  ]\n}");
  // Positions count from 0, so 1 is the element just appended. Its comma, which stands before the
  // "keep" comment on the line above, has to go with it.
  ASSERT_TRUE(editor->remove(*editor->find(std::vector<std::string>{"packages"}), 1));
  EXPECT_EQ(editor->text(), list);

  struct Case {
    std::string why;
    std::string text;
    std::string after;
  };
  // One comma goes with the member. For the last member that is the one before it, even with a
  // comment line in between: "a": 1, becomes "a": 1 while the comment keeps its line.
  const std::vector<Case> cases{
      {"first of several", "{\n  \"velto\": 1,\n  \"b\": 2\n}", "{\n  \"b\": 2\n}"},
      {"between two", "{\"a\": 1, \"velto\": 1, \"b\": 2}", "{\"a\": 1, \"b\": 2}"},
      {"a comment of the user's on the line above stays", "{\n  \"a\": 1,\n  // memory\n  \"velto\": 1\n}",
       "{\n  \"a\": 1\n  // memory\n}"},
      // Joining the next text to a line that ends in a line comment would comment it out.
      {"after a line comment, with more on its line", "{\n  \"a\": 1, // mine\n  \"velto\": 1, \"b\": 2\n}",
       "{\n  \"a\": 1, // mine\n  \"b\": 2\n}"},
      {"an empty container laid out over lines comes back as {}", "{\n  \"m\": {\n    \"velto\": 1\n  }\n}",
       "{\n  \"m\": {}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Just the nested case contains "m" in quotes; the others are edited at the root. A new case
    // that has this key in its text is edited inside it.
    const std::vector<std::string> path =
        c.text.find("\"m\"") != std::string::npos ? std::vector<std::string>{"m"} : std::vector<std::string>{};
    const std::string after = without_member(c.text, path, "velto");
    EXPECT_EQ(after, c.after);
    // The reader accepts a trailing comma, so this check would not notice one left behind; the
    // exact comparison above does.
    EXPECT_TRUE(parse_jsonc(after)) << after;
  }
}

TEST(SetupJsonc, StyleOfANewFileFollowsTheOldIndentationAndLineEndings) {
  // Holds nested and empty containers and a non-ASCII letter. Key order stays b before a, the
  // empty ones stay closed as {} and [], and é is written as it is and not as an escape.
  const auto value = ordered_json::parse(R"({"b":{"x":[1,"é"],"e":{},"a":[]},"a":true})");
  struct Case {
    // The text whose style is taken over; nullopt stands for no earlier file.
    std::optional<std::string> old;
    std::string expected;
  };
  // With no old text, or one on a single line, the style is two spaces and plain line feeds.
  // Otherwise the first line with something on it gives the indentation: in the third case the
  // line of three blanks is passed over and the tab counts. In the last case one CRLF among plain
  // line feeds is enough to make every line break CRLF. The output stops at the closing brace,
  // also where the old text went on with a line break.
  const std::vector<Case> cases{
      {std::nullopt,
       "{\n  \"b\": {\n    \"x\": [\n      1,\n      \"é\"\n    ],\n    \"e\": {},\n    \"a\": []\n  },\n"
       "  \"a\": true\n}"},
      {std::string("{\n    \"k\": 1\n}\n"),
       "{\n    \"b\": {\n        \"x\": [\n            1,\n            \"é\"\n        ],\n        \"e\": {},\n"
       "        \"a\": []\n    },\n    \"a\": true\n}"},
      {std::string("{\n\n   \n\t\"k\": 1\n}"),
       "{\n\t\"b\": {\n\t\t\"x\": [\n\t\t\t1,\n\t\t\t\"é\"\n\t\t],\n\t\t\"e\": {},\n\t\t\"a\": []\n\t},\n\t\"a\": true\n}"},
      {std::string("{\"k\": 1}"),
       "{\n  \"b\": {\n    \"x\": [\n      1,\n      \"é\"\n    ],\n    \"e\": {},\n"
       "    \"a\": []\n  },\n  \"a\": true\n}"},
      {std::string("{\n  \"k\": 1\r\n}\n"),
       "{\r\n  \"b\": {\r\n    \"x\": [\r\n      1,\r\n      \"é\"\r\n    ],\r\n    \"e\": {},\r\n"
       "    \"a\": []\r\n  },\r\n  \"a\": true\r\n}"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_lines(out, value, {}, detect_json_style(c.old));
    EXPECT_EQ(out, c.expected) << c.old.value_or("<none>");
  }
}

}  // namespace jsonc_test
}  // namespace velto::setup

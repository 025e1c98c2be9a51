/*
 * Checks the line edits made to the DeepSeek Harness patch file, a YAML sequence that users also
 * write in. render_dsh_patch appends velto's entry, remove_dsh_patch_entry takes it out, and
 * dsh_patch_file_is_empty tells whether anything of the user's remains. Each starting text goes
 * through that cycle and is checked at each stage. Shapes that cannot be extended line by line
 * must be refused with a reason.
 */
#include "setup/dsh.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/config_parsers.hpp"

namespace velto::setup {
namespace dsh_test {

using nlohmann::ordered_json;
using testing::parse_yaml;

TEST(SetupDsh, EntryIsAppendedToTheUsersSequenceAndRemovedAgain) {
  const std::vector<std::string> starts{
      "", "[]\n", "# mine\n[] # empty\n", "- insert:\n    - id: a\n- remove: b\n", "# only a comment\n",
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start);
    // The apostrophe in the path tests the quoting, since YAML writes it doubled inside single
    // quotes.
    auto text = render_dsh_patch(start, "/opt/it's/velto", "agent");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(text->ends_with("failOnStartupError: false\n\n"));
    const auto doc = parse_yaml(*text);
    ASSERT_TRUE(doc.is_array()) << *text;
    const auto& entry = doc.back()["insert"][0];
    EXPECT_EQ(entry["id"], "mcp-velto");
    EXPECT_EQ(entry["config"]["command"], "/opt/it's/velto");
    EXPECT_EQ(entry["config"]["args"], ordered_json::parse(R"(["mcp", "--tools=agent"])"));
    // Rendering over its own result changes nothing, so a repeated setup does not add a second
    // entry.
    EXPECT_EQ(render_dsh_patch(*text, "/opt/it's/velto", "agent").value(), *text);
    auto removed = remove_dsh_patch_entry(*text);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->find("velto"), std::string::npos);
    if (start.starts_with("- insert")) {
      EXPECT_EQ(*removed, start);
    }
    if (start.empty()) {
      EXPECT_EQ(*removed, "");
    }
    if (start.starts_with("# only")) {
      // A comment alone is not a sequence, so "[]" is left behind to keep the file one.
      EXPECT_EQ(*removed, "# only a comment\n[]\n");
    }
    // Nothing of the user's left: the removal deletes the file.
    EXPECT_EQ(dsh_patch_file_is_empty(*removed), start.empty() || start == "[]\n");
  }
  for (std::string empty : {"", " \n", "[]", "\r\n  []  \r\n"}) EXPECT_TRUE(dsh_patch_file_is_empty(empty)) << empty;
  for (std::string kept : {"[] # c", "# c\n[]", "[]\n[]", "- a: 1"})
    EXPECT_FALSE(dsh_patch_file_is_empty(kept)) << kept;
  // Without an entry to remove, the text returns byte for byte, trailing blank lines included.
  EXPECT_EQ(remove_dsh_patch_entry("- x: 1\n\n\n").value(), "- x: 1\n\n\n");
  auto crlf = render_dsh_patch(std::string("- a: 1\r\n"), "/v", "agent");
  // Equal counts show that the appended lines follow the file's CRLF endings; a bare line feed
  // would tip the balance.
  EXPECT_EQ(std::count(crlf->begin(), crlf->end(), '\n'), std::count(crlf->begin(), crlf->end(), '\r'));
}

TEST(SetupDsh, ShapesALineEditCannotExtendAreRefused) {
  // Each row pairs a text with a word its error must contain. "-x" is no sequence item, because
  // YAML needs a blank after the dash.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"[a, b]\n", "flow-style"},
      {"key: value\n", "mapping"},
      {"  - insert: x\n", "indented"},
      {"-x\n", "mapping"},
  };
  for (const auto& [text, reason] : rows) {
    auto out = render_dsh_patch(text, "/v", "agent");
    ASSERT_FALSE(out) << text;
    EXPECT_TRUE(out.error().message.starts_with("the DeepSeek Harness patch file ")) << out.error().message;
    EXPECT_NE(out.error().message.find(reason), std::string::npos) << out.error().message;
  }
  // The byte 0xff cannot occur in UTF-8, so both directions must refuse it.
  EXPECT_FALSE(render_dsh_patch(std::string("\xff"), "/v", "agent"));
  EXPECT_EQ(remove_dsh_patch_entry("\xff").error().message, "DeepSeek Harness patch file is not valid UTF-8");
}

}  // namespace dsh_test
}  // namespace velto::setup

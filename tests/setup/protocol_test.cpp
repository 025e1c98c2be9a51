/*
 * Checks how a marked block of instructions is put into and taken out of a user's text, and when
 * an instruction file must be kept because another agent reads it too. Upsert replaces an existing
 * block or appends one, and removal has to undo that without harming the text around it. The
 * sharing check depends on which agents are configured under the given home directory.
 */
#include "setup/protocol.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace velto::setup {
namespace protocol_test {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kBlock = protocol_block();

TEST(SetupProtocol, BlockShape) {
  // The markers are how a block is found again in a user's file. Changing one would leave blocks
  // written earlier unrecognised.
  EXPECT_EQ(PROTOCOL_BEGIN_MARKER.size(), 61u);
  EXPECT_EQ(PROTOCOL_END_MARKER.size(), 34u);
  EXPECT_TRUE(kBlock.starts_with(std::string(PROTOCOL_BEGIN_MARKER) + "\n\n## Velto Persistent Memory - Protocol\n"));
  EXPECT_TRUE(kBlock.ends_with(".\n\n" + std::string(PROTOCOL_END_MARKER)));
  for (std::string_view heading :
       {"### Save important work", "### Recall before acting", "### Close sessions", "### Report memory work as Zubel"})
    EXPECT_NE(kBlock.find(heading), std::string::npos) << heading;
}

TEST(SetupProtocol, UpsertCases) {
  const std::string begin(PROTOCOL_BEGIN_MARKER);
  const std::string end(PROTOCOL_END_MARKER);
  struct Case {
    std::string name, in, out;
  };
  // With two blocks, the first is replaced in place and the second is dropped along with the
  // blanks around it. A begin marker alone is replaced and the text after it stays. An end marker
  // with no begin before it is ordinary text, so a new block goes after it.
  const std::vector<Case> cases{
      {"empty", "", kBlock + "\n"},
      {"blanks", " \n\n\t\n", kBlock + "\n"},
      {"user line", "mine\n\n\n", "mine\n\n" + kBlock + "\n"},
      {"block in the middle", "top  \n" + begin + "\nold\n" + end + "\ntail\n", "top  \n" + kBlock + "\ntail\n"},
      {"two blocks", "a\n" + begin + "x" + end + "\nb  \n\n" + begin + "y" + end + "\nc\n",
       "a\n" + kBlock + "\nb" + "\nc\n"},
      {"begin marker alone", "a\n" + begin + "\nrest\n", "a\n" + kBlock + "\nrest\n"},
      {"end marker first", end + "\nx", end + "\nx\n\n" + kBlock + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upsert_protocol_block(c.in), c.out) << c.name;
    // Feeding the result back must change nothing, so running setup again leaves the file as it
    // is.
    EXPECT_EQ(upsert_protocol_block(c.out), c.out) << c.name;
  }
  // One CRLF in mixed input makes the output CRLF: the bare "\n" after "b" is converted as well.
  const auto crlf = upsert_protocol_block("a\r\nb\n");
  EXPECT_EQ(crlf.find('\n'), crlf.find("\r\n") + 1);
  EXPECT_EQ(crlf.find("\n\n"), std::string::npos);
  EXPECT_TRUE(crlf.starts_with("a\r\nb\r\n\r\n" + begin + "\r\n"));
  EXPECT_EQ(upsert_protocol_block(crlf), crlf);
}

TEST(SetupProtocol, RemovalGivesTheUsersTextBack) {
  // An unclosed begin marker is left alone here, though upsert would replace it, because removal
  // cannot tell where the block ends.
  for (const std::string& same :
       std::vector<std::string>{"no block\r\nmixed\n\n\n", "", std::string(PROTOCOL_BEGIN_MARKER) + "\nunclosed"})
    EXPECT_EQ(remove_protocol_block(same), same);
  EXPECT_EQ(remove_protocol_block(upsert_protocol_block("")), "");
  const std::string preamble = "---\napplyTo: \"**\"\n---\n";
  EXPECT_EQ(remove_protocol_block(upsert_protocol_block(preamble)), preamble);
  // Leading blank lines are the exception to the round trip: "\n\nmine\n" comes back as "mine\n".
  EXPECT_EQ(remove_protocol_block(upsert_protocol_block("\n\nmine\n")), "mine\n");
  EXPECT_EQ(remove_protocol_block(upsert_protocol_block("mine\r\n")), "mine\r\n");
}

TEST(SetupProtocol, SharedInstructionFilesAreKeptForAnotherConfiguredAgent) {
  TempDir home;
  AgentEnvironment env;
  env.home = home.path();
  const auto gemini = home.path() / ".gemini" / "GEMINI.md";
  auto shared = instruction_file_shared_with("gemini-cli", gemini, env);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(*shared);
  fs::create_directories(home.path() / ".gemini" / "config");
  // A velto server entry in this file is what makes antigravity count as configured.
  std::ofstream(home.path() / ".gemini" / "config" / "mcp_config.json") << R"({"mcpServers":{"velto":{}}})";
  // The extra "." in the path must not hide that both agents use the same file.
  shared = instruction_file_shared_with("gemini-cli", home.path() / ".gemini" / "." / "GEMINI.md", env);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->value_or(""), "antigravity");
  // The answer depends on who asks: gemini-cli has no configuration here, so antigravity shares
  // the file with nobody.
  EXPECT_FALSE(*instruction_file_shared_with("antigravity", gemini, env));
  EXPECT_TRUE(same_path("/a//b/./c", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "/a/c"));
}

}  // namespace protocol_test
}  // namespace velto::setup

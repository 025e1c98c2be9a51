// The texts the command line answers with, against a recorded reference: the help of every command
// and subcommand in both forms, and the refusal of each bad command line in the table the reference
// was captured from (tests/fixtures/cli/capture.py). Any change to a help text or a message shows here.

#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "support/run_velto.hpp"

namespace velto::cli {
namespace grammar_test {

TEST(CliGrammar, HelpAndRefusalsMatchTheReference) {
  std::ifstream file(testing::source_dir() / "tests/fixtures/cli/command_line.json");
  ASSERT_TRUE(file) << "missing reference";
  const auto cases = nlohmann::json::parse(file);
  ASSERT_FALSE(cases.empty());
  const EnvLookup no_env = [](std::string_view) { return std::optional<std::string>(); };
  for (const auto& c : cases) {
    std::vector<std::string> words{"velto"};
    std::string shown;
    for (const auto& a : c.at("args")) {
      words.push_back(a.get<std::string>());
      shown += " " + words.back();
    }
    auto result = parse_cli(words, no_env);
    const auto* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr) << "parsed:" << shown;
    EXPECT_EQ(exit->status, c.at("status").get<int>()) << shown;
    EXPECT_EQ(exit->out, c.at("out").get<std::string>()) << shown;
    EXPECT_EQ(exit->err, c.at("err").get<std::string>()) << shown;
  }
}

// A word the parser takes for a value of this type.
std::string sample(ValueType type) {
  if (const auto& words = possible_values(type); !words.empty()) return std::string(words.front().word);
  return type == ValueType::Text || type == ValueType::Path ? "x" : "1";
}

// Every command given only what it requires reads into its record: the declaration's shapes agree
// with the grammar's requirements and defaults, and the words choose the record they name.
void expect_least_line_reads(const CommandDecl& command, std::vector<std::string> words) {
  if (!command.subcommands.empty()) {
    for (const auto& sub : command.subcommands) {
      auto deeper = words;
      deeper.push_back(sub.name);
      expect_least_line_reads(sub, deeper);
    }
    return;
  }
  const std::string path = [&] {
    std::string out;
    for (std::size_t i = 1; i < words.size(); ++i) out += (i > 1 ? " " : "") + words[i];
    return out;
  }();
  for (const auto& arg : command.args) {
    if (!arg.required) continue;
    if (arg.kind == ArgKind::Option) words.push_back("--" + arg.long_name);
    words.push_back(sample(arg.type));
  }
  const EnvLookup no_env = [](std::string_view) { return std::optional<std::string>(); };
  auto result = parse_cli(words, no_env);
  const auto* cli = std::get_if<Cli>(&result);
  ASSERT_NE(cli, nullptr) << path << ": " << std::get<CliExit>(result).err;
  EXPECT_EQ(command_path(cli->command), path);
}

TEST(CliGrammar, EveryCommandReadsFromItsLeastCommandLine) {
  const CommandDecl root = cli_command([](std::string_view) { return std::optional<std::string>(); });
  expect_least_line_reads(root, {"velto"});
}

}  // namespace grammar_test
}  // namespace velto::cli

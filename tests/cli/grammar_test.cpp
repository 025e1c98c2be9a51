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
namespace {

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

}  // namespace
}  // namespace velto::cli

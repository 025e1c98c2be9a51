// Where the real binary puts its data: the options, then VELTO_DATABASE, then VELTO_DATA_DIR,
// then ~/.velto, with empty values as unset and relative paths taken from the working directory.
// `cloud config show` names the data directory it resolved without opening any store.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_sandbox.hpp"

namespace velto::cli {
namespace bootstrap_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::report_of;
using testing::RunOptions;

struct PathCase {
  std::string name;
  std::vector<std::string> options;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string expected_data_dir;  // "{root}", "{work}" and "{home}" stand for the sandbox's
};

std::string expand(std::string text, const CliSandbox& box) {
  const std::pair<std::string, fs::path> names[] = {
      {"{root}", box.root()}, {"{work}", box.work()}, {"{home}", box.home()}};
  for (const auto& [name, path] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
      text.replace(at, name.size(), path.string());
  }
  return text;
}

TEST(Bootstrap, PathPrecedence) {
  const std::vector<PathCase> cases = {
      {"database wins over data dir", {"--database", "{root}/x/a.db", "--data-dir", "{root}/y"}, {}, "{root}/x"},
      {"data dir wins over both variables",
       {"--data-dir", "{root}/y"},
       {{"VELTO_DATABASE", "{root}/e/f.db"}, {"VELTO_DATA_DIR", "{root}/g"}},
       "{root}/y"},
      {"database variable wins over data dir variable",
       {},
       {{"VELTO_DATABASE", "{root}/e/f.db"}, {"VELTO_DATA_DIR", "{root}/g"}},
       "{root}/e"},
      {"empty database variable is unset", {}, {{"VELTO_DATABASE", ""}, {"VELTO_DATA_DIR", "{root}/g"}}, "{root}/g"},
      {"empty data dir variable is unset", {}, {{"VELTO_DATA_DIR", ""}}, "{home}/.velto"},
      {"default under home", {}, {}, "{home}/.velto"},
      {"relative data dir", {"--data-dir", "data"}, {}, "{work}/data"},
      {"relative database variable", {}, {{"VELTO_DATABASE", "rel/v.db"}}, "{work}/rel"},
      {"relative data dir variable", {}, {{"VELTO_DATA_DIR", "dd"}}, "{work}/dd"},
      {"no normalisation", {"--data-dir", "./a/../b"}, {}, "{work}/./a/../b"},
  };
  CliSandbox box;
  for (const auto& c : cases) {
    std::vector<std::string> words;
    for (const auto& o : c.options) words.push_back(expand(o, box));
    words.insert(words.end(), {"cloud", "config", "show"});
    RunOptions options;
    for (const auto& [name, value] : c.env)
      options.env.emplace_back(name, value ? std::optional(expand(*value, box)) : value);
    const auto run = box.run_bare(words, options);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(report_of(run)["path"], expand(c.expected_data_dir, box) + "/cloud.json") << c.name;
  }
  // Resolving touched nothing.
  EXPECT_FALSE(fs::exists(box.home() / ".velto"));
  EXPECT_FALSE(fs::exists(box.root() / "x"));
}

TEST(Bootstrap, StoreCommandsOpenTheResolvedFile) {
  CliSandbox box;
  ASSERT_EQ(box.run_bare({"--database", "stores/custom.db", "stats"}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(box.work() / "stores" / "custom.db"));
  RunOptions env;
  env.env = {{"VELTO_DATABASE", ""}, {"VELTO_DATA_DIR", ""}};
  ASSERT_EQ(box.run_bare({"stats"}, env).status, 0);
  EXPECT_TRUE(fs::is_regular_file(box.home() / ".velto" / "velto.db"));
  env.env = {{"VELTO_DATA_DIR", (box.root() / "from-env").string()}};
  ASSERT_EQ(box.run_bare({"stats"}, env).status, 0);
  EXPECT_TRUE(fs::is_regular_file(box.root() / "from-env" / "velto.db"));
}

TEST(Bootstrap, RootDatabaseHasNoParent) {
  CliSandbox box;
  for (const auto& words : std::vector<std::vector<std::string>>{{"--database", "/", "cloud", "config", "show"}}) {
    const auto run = box.run_bare(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: the Velto database path has no parent directory\n");
  }
  RunOptions env;
  env.env = {{"VELTO_DATABASE", "/"}};
  const auto run = box.run_bare({"cloud", "config", "show"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: the Velto database path has no parent directory\n");
}

}  // namespace bootstrap_test
}  // namespace velto::cli

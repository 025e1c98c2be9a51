// The real binary end to end: usage errors on stderr with status 2 and nothing on stdout, the
// commands that parse reaching the dispatcher, and the event log's start-up.

#include <gtest/gtest.h>

#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"

namespace velto::cli {
namespace binary_test {

using testing::run_velto;
using testing::RunOptions;

TEST(CliBinary, UsageErrorsGoToStderrWithStatusTwo) {
  const std::vector<std::vector<std::string>> refusals = {
      {"nope"},
      {"Search", "q"},
      {"search", "q", "--limit", "0x10"},
      {"search", "q", "--limit", "-1"},
      {"timeline", "-5"},
      {"hook", "Session-Start"},
      {"search", "q", "--all-projects", "--project", "p"},
      {"recent", "--limit", "1", "--limit", "2"},
      {"--data-dir", "d"},
      {"cloud", "config", "set", "--enable", "--disable"},
      {"search", "caf\xFF"},
  };
  for (const auto& words : refusals) {
    const auto run = run_velto(words);
    EXPECT_EQ(run.status, 2) << words.front();
    EXPECT_EQ(run.out, "") << words.front();
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n\nFor more information, try '--help'.\n")) << run.err;
  }
  EXPECT_EQ(run_velto({"search", "q", "--limit", "+5x"}).err,
            "error: invalid value '+5x' for '--limit <LIMIT>': invalid digit found in string\n"
            "\n"
            "Usage: velto search [OPTIONS] <QUERY>\n"
            "\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(run_velto({"hook", "Session-Start"}).err,
            "error: invalid value 'Session-Start' for '<EVENT>'\n"
            "  [possible values: session-start, post-compaction, user-prompt-submit, subagent-stop, session-stop]\n"
            "\n"
            "  tip: a similar value exists: 'session-start'\n"
            "\n"
            "Usage: velto hook [OPTIONS] <EVENT>\n"
            "\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(run_velto({"search", "caf\xFF"}).err,
            "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: velto search [OPTIONS] <QUERY>\n\n"
            "For more information, try '--help'.\n");
}

TEST(CliBinary, AnEnvironmentValueIsCheckedLikeATypedOne) {
  RunOptions env;
  env.env = {{"VELTO_PROJECT", "caf\xFF"}};
  const auto run = run_velto({"mcp"}, env);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << run.err;
  // A typed value wins, so the bad variable is never read.
  EXPECT_EQ(run_velto({"mcp", "--project", "billing"}, env).status, 1);
}

TEST(CliBinary, ParsedCommandsReachTheDispatcher) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"stats"}, "stats"},
      {{"search", "q", "--limit", "+5"}, "search"},
      {{"timeline", "--", "-5"}, "timeline"},
      {{"--database", "nonexistent/dir/x.db", "doctor"}, "doctor"},
      {{"--data-dir", "caf\xFF", "stats"}, "stats"},
      {{"cloud", "config", "show"}, "cloud config show"},
      {{"delete", "observation", "3", "--database", "db"}, "delete observation"},
  };
  // Whatever each command then does, none of them ended as a usage error.
  // Some of them open a store, so they run where that leaves nothing behind.
  testing::TempDir dir;
  RunOptions sandbox;
  sandbox.env = {{"HOME", (dir.path() / "home").string()}};
  sandbox.cwd = dir.path();
  for (const auto& [words, path] : commands) {
    const auto run = run_velto(words, sandbox);
    EXPECT_NE(run.status, 2) << path;
    EXPECT_FALSE(run.err.starts_with("error: ")) << path << ": " << run.err;
  }
}

TEST(CliBinary, LogFilterNoticesOnlyForUnreadableDirectives) {
  RunOptions unreadable;
  unreadable.env = {{"VELTO_LOG", "velto::store=loud,debug"}};
  const auto run = run_velto({"--version"}, unreadable);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "velto: ignoring the log directive 'velto::store=loud' in VELTO_LOG: 'loud' is not one of trace, debug, "
            "info, warn, error, off\n");
  RunOptions readable;
  readable.env = {{"VELTO_LOG", "velto::store::schema=debug,warn"}};
  EXPECT_EQ(run_velto({"--version"}, readable).err, "");
  EXPECT_EQ(run_velto({"--version"}).err, "");
}

}  // namespace binary_test
}  // namespace velto::cli

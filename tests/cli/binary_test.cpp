// The real binary end to end: usage errors on stderr with status 2 and nothing on stdout, the
// commands that parse reaching the dispatcher, and the event log's start-up.

#include <gtest/gtest.h>

#include "support/cli_sandbox.hpp"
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

// A negative count is refused for its sign, whichever numeric option it is given to, rather than
// being taken for an option of its own and reported as a missing value.
TEST(CliBinary, ANegativeCountIsRefusedForItsSign) {
  const struct {
    std::vector<std::string> words;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"timeline", "1", "--before", "-1"},
       "invalid value '-1' for '--before <BEFORE>': must be 0 or more",
       "velto timeline [OPTIONS] <ID>"},
      {{"conflicts", "scan", "--max-insert", "-1"},
       "invalid value '-1' for '--max-insert <MAX_INSERT>': must be 0 or more",
       "velto conflicts scan [OPTIONS]"},
      {{"recent", "--limit=-3"},
       "invalid value '-3' for '--limit <LIMIT>': must be 0 or more",
       "velto recent [OPTIONS]"},
  };
  for (const auto& c : cases) {
    const auto run = run_velto(c.words);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
  }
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

// What the user typed comes back in messages: an error, a usage error and a log notice each show
// its control characters escaped, so none can set the terminal's title or move its cursor.
TEST(CliBinary, NoMessageCarriesARawControlCharacter) {
  const std::string title = "x\x1b]0;pwned\x07";
  testing::TempDir data;
  RunOptions log_directive;
  log_directive.env = {{"VELTO_LOG", "velto=\x1b[2J"}};
  struct Case {
    std::vector<std::string> words;
    RunOptions options;
    std::string shown;
  };
  const Case cases[] = {
      {{"--data-dir", data.path().string(), "session-end", title},
       {},
       "Error: session not found: x\\u{1b}]0;pwned\\u{7}\n"},
      {{"search", "q", "--limit", title}, {}, "error: invalid value 'x\\u{1b}]0;pwned\\u{7}' for '--limit"},
      {{"--version"}, log_directive, "velto: ignoring the log directive 'velto=\\u{1b}[2J' in VELTO_LOG"},
  };
  auto expect_escaped = [](const testing::VeltoRun& run, const std::string& shown) {
    EXPECT_NE(run.err.find(shown), std::string::npos) << run.err;
    for (const char byte : run.err) {
      const auto b = static_cast<unsigned char>(byte);
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << "byte " << int{b} << " in " << run.err;
    }
  };
  for (const auto& c : cases) expect_escaped(run_velto(c.words, c.options), c.shown);
  // A notice names the project of the directory it runs in, whose name came from anywhere.
  testing::CliSandbox box;
  ASSERT_EQ(box.run({"save", "deploy notes", "body about deploy"}).status, 0);
  RunOptions in_evil_dir;
  in_evil_dir.cwd = box.root() / title;
  std::filesystem::create_directories(in_evil_dir.cwd);
  expect_escaped(box.run({"search", "deploy"}, in_evil_dir), "velto search: Nothing in x\\u{1b}]0;pwned\\u{7},");
}

// DEL is written as \u007f in JSON output, like the other control characters: in a command's
// report and in the hook's answer alike.
TEST(CliBinary, DelLeavesJsonOutputEscaped) {
  testing::CliSandbox box;
  ASSERT_EQ(box.run({"save", "del\x7f title", "body"}).status, 0);
  RunOptions payload;
  payload.stdin_text = R"({"session_id":"h1","cwd":")" + box.work().string() + R"("})";
  const testing::VeltoRun runs[] = {box.run({"recent"}), box.run({"hook", "session-start"}, payload)};
  for (const auto& run : runs) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\x7F'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("del\\u007f title"), std::string::npos) << run.out;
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

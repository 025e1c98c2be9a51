// The agent command lines of agent_cli.cpp, run as fake `claude` and `opencode` scripts on PATH.
#include "relations/agent_cli.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_agents.hpp"
#include "support/scoped_env.hpp"
#include "support/timing.hpp"

namespace velto::relations {
namespace agent_cli_test {

using testing::FakePrograms;
using testing::ScopedEnv;

constexpr std::string_view kVerdictLine = R"({"Relation":"conflicts_with","Confidence":0.7,"Reasoning":"5 s or 30 s"})";

// A claude envelope whose result is the verdict line, and two models in reverse byte order.
std::string envelope(std::string_view result_json = R"("{\"Relation\":\"conflicts_with\",\"Confidence\":0.7}")") {
  // result_json is pasted in as it stands, so a caller passes a whole JSON value with its own
  // quotes and escapes. The modelUsage values are an object and an array because only the keys are
  // read back: alpha-model is expected although zeta-model comes first.
  return R"({"type":"result","result":)" + std::string(result_json) +
         R"(,"modelUsage":{"zeta-model":{"in":1},"alpha-model":[1,2]}})";
}

TEST(AgentCli, OnlyTheKnownRunnersAreAccepted) {
  // Case and surrounding spaces don't count, but the rest of the name must match in full:
  // "claude-code" is refused.
  EXPECT_EQ(parse_agent_runner(" OpenCode ").value(), AgentRunner::OpenCode);
  EXPECT_EQ(parse_agent_runner("CLAUDE").value(), AgentRunner::Claude);
  EXPECT_EQ(parse_agent_runner("claude-code").error().message,
            "unknown agent CLI \"claude-code\"; use claude or opencode");
  // The message quotes the name after trimming and lowercasing, so " Gemini " is reported as
  // "gemini".
  EXPECT_EQ(parse_agent_runner(" Gemini ").error().message, "unknown agent CLI \"gemini\"; use claude or opencode");
  // The line feed is trimmed away, while the quote inside the name is escaped in the message.
  EXPECT_EQ(parse_agent_runner("sh\"\n").error().message, "unknown agent CLI \"sh\\\"\"; use claude or opencode");
  // Compared whole and in order. The prompt is not among the arguments; it goes in on standard
  // input.
  EXPECT_EQ(agent_cli_args(AgentRunner::Claude),
            (std::vector<std::string>{"-p", "--output-format", "json", "--model", "haiku", "--max-turns", "1"}));
  EXPECT_EQ(agent_cli_args(AgentRunner::OpenCode), (std::vector<std::string>{"run", "--format", "json", "--pure"}));
}

// One row of the table below. Trailing members may be left out, which leaves them empty.
struct OutputCase {
  std::string name;
  AgentRunner runner;
  std::string out;
  std::string relation;  // empty: an error is expected
  // nullopt means the verdict must name no model; rows that expect an error don't compare it.
  std::optional<std::string> model;
  std::string error;
};

TEST(AgentCli, AnswersAreReadStrictlyFromClaudeAndLineByLineFromOpenCode) {
  // The last text event that isn't blank wins: "supersedes" replaces the draft, and the blank text
  // between them changes nothing. The model stays "m1" from the first event, since the later 5 is
  // not a string and null metadata carries none. Plain progress text, an empty line and a carriage
  // return before the line feed are all tolerated.
  const std::string opencode_noise =
      "progress: thinking...\n"
      R"({"type":"step_start","metadata":{"model":"m1"}})"
      "\n"
      R"({"type":"text","part":{"text":"draft {\"Relation\":\"related\"}"}})"
      "\n"
      R"({"type":"text","part":{"text":"   "}})"
      "\n"
      "\n"
      R"({"type":"text","part":{"text":"{\"Relation\":\"supersedes\",\"Confidence\":0.9}"},"metadata":{"model":5}})"
      "\r\n"
      R"({"type":"step_end","metadata":null,"part":null})";
  // Claude's output must be exactly one valid JSON object, with white space allowed around it. A
  // missing modelUsage is accepted but a null one is not, and a missing result fails later, with
  // the model response's own error. For OpenCode a bad line, such as the lone \xff, costs only
  // that line.
  const OutputCase cases[] = {
      {"claude envelope", AgentRunner::Claude, "  " + envelope() + "\n", "conflicts_with", "alpha-model"},
      {"claude reply names its model", AgentRunner::Claude,
       envelope(R"("{\"Relation\":\"related\",\"Model\":\"own\"}")"), "related", "own"},
      {"claude without models", AgentRunner::Claude, R"({"result":"{\"Relation\":\"scoped\"}"})", "scoped",
       std::nullopt},
      {"claude two objects", AgentRunner::Claude, envelope() + envelope(), "", std::nullopt,
       "the Claude CLI returned invalid JSON"},
      {"claude garbage", AgentRunner::Claude, "Error: not logged in", "", std::nullopt,
       "the Claude CLI returned invalid JSON"},
      {"claude result of the wrong type", AgentRunner::Claude, R"({"result":5})", "", std::nullopt,
       "the Claude CLI returned invalid JSON"},
      {"claude repeated member", AgentRunner::Claude, R"({"result":"a","result":"b"})", "", std::nullopt,
       "the Claude CLI returned invalid JSON"},
      {"claude modelUsage null", AgentRunner::Claude, R"({"result":"{}","modelUsage":null})", "", std::nullopt,
       "the Claude CLI returned invalid JSON"},
      {"claude without result", AgentRunner::Claude, R"({"modelUsage":{}})", "", std::nullopt,
       "no JSON object in the model response"},
      {"claude invalid UTF-8", AgentRunner::Claude, "{\"result\":\"\xff\"}", "", std::nullopt,
       "the Claude CLI returned invalid JSON"},
      {"opencode noise", AgentRunner::OpenCode, opencode_noise, "supersedes", "m1"},
      {"opencode no text event", AgentRunner::OpenCode, R"({"type":"step_start","part":{"text":"x"}})", "",
       std::nullopt, "the OpenCode CLI returned no text event"},
      {"opencode only blank texts", AgentRunner::OpenCode, R"({"type":"text","part":{"text":" "}})", "", std::nullopt,
       "the OpenCode CLI returned no text event"},
      {"opencode empty", AgentRunner::OpenCode, "", "", std::nullopt, "the OpenCode CLI returned no text event"},
      {"opencode final line without a line feed", AgentRunner::OpenCode,
       "\xff\n"
       R"({"type":"text","part":{"text":"{\"Relation\":\"compatible\",\"Model\":\" \"}"}})",
       "compatible", std::nullopt},
  };
  for (const OutputCase& c : cases) {
    auto v = parse_agent_output(c.runner, c.out);
    if (c.relation.empty()) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message, c.error) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a verdict that holds a value.
      ASSERT_TRUE(v) << c.name << ": " << v.error().text();
      EXPECT_EQ(v->relation, c.relation) << c.name;
      EXPECT_EQ(v->model, c.model) << c.name;
    }
  }
}

class AgentRun : public ::testing::Test {
 protected:
  AgentRun() : path_("PATH", fake.path_env()) {}
  // Declared before path_, since members are built in this order and path_ is built from
  // fake.path_env(). It also outlives path_ on the way out.
  FakePrograms fake;
  ScopedEnv path_;
};

TEST_F(AgentRun, TheProgramGetsItsFixedArgumentsThePromptAloneAndNoSecrets) {
  for (const std::string program : {"claude", "opencode"}) {
    // Each script logs its arguments one to a line, its standard input, its directory followed by
    // that directory's listing, and its environment, then prints a valid answer in its own
    // program's format.
    fake.write(program, "printf '%s\\n' \"$@\" > \"$LOG/" + program +
                            ".args\"\n"
                            "cat > \"$LOG/" +
                            program +
                            ".stdin\"\n"
                            "pwd > \"$LOG/" +
                            program + ".cwd\"; ls -A >> \"$LOG/" + program +
                            ".cwd\"\n"
                            "env > \"$LOG/" +
                            program + ".env\"\n" +
                            (program == "claude" ? "printf '%s' '" + envelope() + "'"
                                                 : "printf '%s\\n' '{\"type\":\"text\",\"part\":{\"text\":\"" +
                                                       std::string(R"({\"Relation\":\"related\"})") + "\"}}'"));
  }
  ScopedEnv token("VELTO_CLOUD_TOKEN", "do-not-pass");
  // A second variable with the same prefix, to show that the token is withheld by itself and not
  // along with its neighbours.
  ScopedEnv project("VELTO_PROJECT", "passed");
  // A line feed, quotes and shell substitutions: the logged copy equals this only if no shell
  // expands it on the way.
  const std::string prompt = "line one\nline \"two\" $(rm -rf /) `x`";
  for (AgentRunner runner : {AgentRunner::Claude, AgentRunner::OpenCode}) {
    const std::string program(agent_program(runner));
    auto v = run_agent_cli(runner, prompt, {});
    ASSERT_TRUE(v) << program << ": " << v.error().text();
    EXPECT_EQ(v->relation, runner == AgentRunner::Claude ? "conflicts_with" : "related");
    std::string args;
    for (const auto& a : agent_cli_args(runner)) args += a + "\n";
    EXPECT_EQ(fake.logged(program + ".args"), args);
    EXPECT_EQ(fake.logged(program + ".stdin"), prompt) << "the prompt, nothing added";
    const std::string cwd = fake.logged(program + ".cwd");
    // pwd writes one line and ls -A adds one for each entry, so a single file there would make the
    // count 2.
    EXPECT_EQ(std::count(cwd.begin(), cwd.end(), '\n'), 1) << "an empty directory: " << cwd;
    EXPECT_NE(cwd, std::filesystem::current_path().string() + "\n");
    const std::string env = fake.logged(program + ".env");
    // Looks for the value, so the token is caught under whatever variable name it might be passed.
    EXPECT_EQ(env.find("do-not-pass"), std::string::npos);
    EXPECT_NE(env.find("VELTO_PROJECT=passed"), std::string::npos);
  }
}

TEST_F(AgentRun, FailuresNameTheProgramAndTheirCause) {
  // The script prints a usable answer and then exits with 1: the exit code decides, and the
  // trimmed standard error becomes part of the message.
  fake.write("opencode",
             "cat > /dev/null\nprintf '%s' '{\"type\":\"text\",\"part\":{\"text\":\"{}\"}}'\n"
             "printf ' quota exceeded \\n' >&2\nexit 1");
  auto quota = run_agent_cli(AgentRunner::OpenCode, "p", {});
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().message, "the opencode CLI exited with exit code: 1: quota exceeded");
  EXPECT_TRUE(quota.error().causes.empty());

  // A program that says why on standard output alone is heard there.
  fake.write("claude", "cat > /dev/null\necho 'Invalid API key'\nexit 1");
  auto login = run_agent_cli(AgentRunner::Claude, "p", {});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message, "the claude CLI exited with exit code: 1: Invalid API key");

  fake.write("opencode", "printf '\\033[2J\\033]0;owned\\007 red\\n\\tdone\\r\\n' >&2\nexit 2");
  auto escaped = run_agent_cli(AgentRunner::OpenCode, "p", {});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message,
            "the opencode CLI exited with exit code: 2: \\u{1b}[2J\\u{1b}]0;owned\\u{7} red\n\tdone");

  // exec puts sleep in the shell's own process, so stopping that process stops the sleep too and
  // leaves no child holding the output open.
  fake.write("claude", "exec sleep 30");
  // Starts out holding a default verdict, so the check for failure below passes only if the call
  // really assigned an error.
  std::expected<AgentVerdict, JudgeError> slow;
  const auto took =
      testing::time_of([&] { slow = run_agent_cli(AgentRunner::Claude, "p", {std::chrono::seconds(1)}); });
  // The time limit, not the 30 s the program would run for.
  EXPECT_LT(took, testing::halfway(std::chrono::seconds(0), std::chrono::seconds(1), std::chrono::seconds(30)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "the claude CLI timed out");
  EXPECT_EQ(slow.error().causes, std::vector<std::string>{"the time limit of 1 s passed"});

  // 9000000 bytes is 611392 past the limit of 8388608, which is 8 * 1024 * 1024.
  fake.write("claude", "head -c 9000000 /dev/zero");
  auto huge = run_agent_cli(AgentRunner::Claude, "p", {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "the claude CLI failed");
  EXPECT_EQ(huge.error().causes, std::vector<std::string>{"standard output passed the 8388608-byte limit"});

  // Exits with 0, so this failure comes from parsing the answer and carries the parser's message,
  // not one about the exit.
  fake.write("claude", "echo 'Welcome! Please log in.'");
  auto garbage = run_agent_cli(AgentRunner::Claude, "p", {});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message, "the Claude CLI returned invalid JSON");
  ASSERT_EQ(garbage.error().causes.size(), 1u);

  // Answers at once without reading a long prompt: the answer still counts.
  fake.write("claude", "printf '%s' '" + envelope() + "'");
  // 1 << 20 is 1048576 bytes, more than a pipe usually holds, so the script can exit while the
  // prompt is still being written. That broken write must not turn a good answer into an error.
  auto ignored = run_agent_cli(AgentRunner::Claude, std::string(1 << 20, 'p'), {});
  ASSERT_TRUE(ignored) << ignored.error().text();
  EXPECT_EQ(ignored->model, "alpha-model");

  // Comes last because it removes the script the earlier steps rewrite. It needs PATH to lead to
  // no other claude, or that one would be started instead.
  std::filesystem::remove(fake.bin() / "claude");
  auto missing = run_agent_cli(AgentRunner::Claude, "p", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "start the \"claude\" CLI");
  EXPECT_EQ(missing.error().causes, std::vector<std::string>{"No such file or directory"});
}

}  // namespace agent_cli_test
}  // namespace velto::relations

// The hook command through the real binary: each event with the payloads the agents send.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "hooks/input.hpp"
#include "hooks/spool.hpp"
#include "store/sqlite.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/store_count.hpp"
#include "support/timing.hpp"
#include "support/unwritable_store.hpp"

extern char** environ;

namespace velto::cli {
namespace commands_hook_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::CliSandbox;
using testing::RunOptions;
using testing::VeltoRun;

const std::string kLearnings =
    "I looked at the ledger.\n\n## Key Learnings\n- the ledger rounds half to even\n- invoices close at midnight UTC\n";

constexpr auto& count = testing::count_in;

// How each agent family shapes its payloads: Claude Code and Codex send their own members
// beside the ones velto reads; the Pi extension sends the sub-agent tool's result as stdout.
struct Family {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::function<json(const std::string& event, const fs::path& cwd)> payload;
};

std::vector<Family> families() {
  return {
      {"claude-code",
       {},
       [](const std::string& event, const fs::path& cwd) {
         json p{{"session_id", "claude-1"},
                {"transcript_path", "/tmp/t.jsonl"},
                {"cwd", cwd.string()},
                {"hook_event_name", event},
                {"permission_mode", "default"}};
         if (event == "user-prompt-submit") p["prompt"] = "how do invoices close";
         if (event == "subagent-stop") {
           p["stop_hook_active"] = false;
           p["agent_type"] = "Explore";
           p["last_assistant_message"] = kLearnings;
         }
         if (event == "post-compaction") p["trigger"] = "auto";
         if (event == "session-stop") p["reason"] = "exit";
         return p;
       }},
      {"codex",
       {},
       [](const std::string& event, const fs::path& cwd) {
         json p{{"session_id", "codex-1"},
                {"turn_id", "t-7"},
                {"cwd", cwd.string()},
                {"model", "gpt-5"},
                {"hook_event_name", event}};
         if (event == "user-prompt-submit") p["prompt"] = "how do invoices close";
         if (event == "subagent-stop") p["last_assistant_message"] = kLearnings;
         if (event == "post-compaction") p["summary_stored"] = true;
         return p;
       }},
      {"pi",
       {{"PI_CODING_AGENT", "1"}, {"VELTO_HOOK_CLIENT", "pi"}},
       [](const std::string& event, const fs::path& cwd) {
         json p{{"session_id", "pi-1"}, {"cwd", cwd.string()}, {"project", "work"}};
         if (event == "user-prompt-submit") p["prompt"] = "how do invoices close";
         if (event == "subagent-stop") {
           p["stdout"] = kLearnings;
           p["source"] = "task";
         }
         if (event == "session-start") p["transient_hints"] = false;
         return p;
       }},
  };
}

VeltoRun hook(const CliSandbox& box, const std::string& event, const std::string& payload,
              std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
              std::vector<std::string> extra = {}) {
  RunOptions options;
  options.stdin_text = payload;
  options.env = std::move(env);
  std::vector<std::string> args{"hook", event};
  args.insert(args.end(), extra.begin(), extra.end());
  return box.run(args, options);
}

TEST(HookCommand, EveryEventAnswersEachAgentFamilyInItsShape) {
  for (const auto& family : families()) {
    SCOPED_TRACE(family.name);
    CliSandbox box;
    const auto run = [&](const std::string& event) {
      auto r = hook(box, event, family.payload(event, box.work()).dump(), family.env);
      EXPECT_EQ(r.status, 0) << r.err;
      return r;
    };
    const std::string session = family.payload("", box.work())["session_id"];

    const auto start = report_of(run("session-start"));
    EXPECT_EQ(start["hookSpecificOutput"]["hookEventName"], "SessionStart");
    EXPECT_EQ(start["hookSpecificOutput"]["additionalContext"].get<std::string>().rfind("## Velto memory", 0), 0u);

    const auto sub = run("subagent-stop");
    EXPECT_EQ(sub.out, "{}\n") << sub.err;
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM observations WHERE project = 'work'"), 2);

    const auto prompt = report_of(run("user-prompt-submit"));
    EXPECT_TRUE(prompt.is_object());
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts WHERE session_id = '" + session + "'"), 1);

    const auto compacted = report_of(run("post-compaction"));
    EXPECT_EQ(compacted["hookSpecificOutput"]["hookEventName"], "SessionStart");
    EXPECT_EQ(compacted["hookSpecificOutput"]["additionalContext"].get<std::string>().rfind("Context was compacted", 0),
              0u);

    EXPECT_EQ(run("session-stop").out, "{}\n");
    EXPECT_EQ(
        count(box.database(), "SELECT count(*) FROM sessions WHERE id = '" + session + "' AND ended_at IS NOT NULL"),
        1);
    EXPECT_FALSE(fs::exists(box.data() / "hooks" / (session + ".nudge")));
  }
}

// A payload without a session id files under the project's shared manual-save session at every
// event, and its session-stop ends nothing: neither that session nor the hint state the other
// runs filed there share.
TEST(HookCommand, ARunNamingNoSessionFilesUnderTheFallbackAndEndsNothing) {
  const std::pair<std::string, std::optional<std::string>> forms[] = {
      {"empty", ""}, {"blanks", " \t "}, {"missing", std::nullopt}};
  for (const auto& [name, id] : forms) {
    SCOPED_TRACE(name);
    CliSandbox box;
    const auto run = [&](const std::string& event, json payload) {
      payload["cwd"] = box.work().string();
      if (id) payload["session_id"] = *id;
      auto r = hook(box, event, payload.dump());
      EXPECT_EQ(r.status, 0) << r.err;
      return r;
    };
    run("session-start", json::object());
    run("user-prompt-submit", json{{"prompt", "how do invoices close"}});
    run("subagent-stop", json{{"last_assistant_message", kLearnings}});
    run("post-compaction", json::object());
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts WHERE session_id = 'manual-save-work'"), 1);
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM observations WHERE session_id = 'manual-save-work'"), 2);

    const fs::path state = box.data() / "hooks" / "manual-save-work.nudge";
    fs::create_directories(state.parent_path());
    std::ofstream(state, std::ios::binary | std::ios::trunc) << R"({"headed":true})";
    const auto stop = run("session-stop", json::object());
    EXPECT_EQ(stop.out, "{}\n");
    EXPECT_EQ(stop.err,
              "velto hook SessionEnd: the payload named no session, so none was ended: manual-save-work is shared "
              "by every hook run that names none, and no one of them ends it\n");
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM sessions"), 1);
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), 1);
    EXPECT_TRUE(fs::exists(state));
  }
}

// A payload that names a manual-save session ends it no more than one that names none: later
// writes without a session would go into an ended session.
TEST(HookCommand, APayloadNamingTheSharedSessionEndsNothing) {
  for (const std::string id : {"manual-save-work", "manual-save-foo", "manual-save"}) {
    SCOPED_TRACE(id);
    CliSandbox box;
    const json payload{{"session_id", id}, {"cwd", box.work().string()}};
    ASSERT_EQ(hook(box, "session-start", payload.dump()).status, 0);
    const fs::path state = box.data() / "hooks" / (id + ".nudge");
    fs::create_directories(state.parent_path());
    std::ofstream(state, std::ios::binary | std::ios::trunc) << R"({"headed":true})";
    const auto stop = hook(box, "session-stop", payload.dump(), {}, {"--verbose"});
    EXPECT_EQ(stop.status, 0);
    const std::string warning = "the payload named " + id + ", so none was ended: " + id +
                                " is shared by every write that names no session, and no one of them ends it";
    EXPECT_EQ(report_of(stop)["warnings"], json::array({warning}));
    EXPECT_EQ(stop.err, "velto hook SessionEnd: " + warning + "\n");
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), 1);
    EXPECT_TRUE(fs::exists(state));
  }
}

// Every prompt writes the session's nudge state back in its compact form, also when nothing in
// it changed; a file that already holds exactly that only has its time moved.
TEST(HookCommand, APromptWritesTheNudgeStateBackCompact) {
  CliSandbox box;
  const fs::path file = box.data() / "hooks" / "n1.nudge";
  const std::pair<std::string, std::string> cases[] = {
      {"{ \"headed\" : true, \"mine\": [1, 2] }\n", R"({"headed":true})"},
      {"2026-01-02 03:04:05\n", R"({"last_nudge":"2026-01-02 03:04:05"})"},
      {"{\"shown\":[3,3],\"caveats\":[]}", R"({"shown":[3,3]})"},
      {R"({"headed":true})", R"({"headed":true})"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(file, old_time);
    const auto r =
        hook(box, "user-prompt-submit",
             json{{"session_id", "n1"}, {"cwd", box.work().string()}, {"prompt", "nothing stored matches"}}.dump());
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), after);
    EXPECT_GT(fs::last_write_time(file), old_time);
  }
}

TEST(HookCommand, InsidePiOnlyTheExtensionsHooksWork) {
  CliSandbox box;
  for (const std::string event : {"session-start", "subagent-stop"}) {
    const auto skipped = hook(box, event, R"({"session_id":"x"})", {{"PI_CODING_AGENT", "1"}}, {"--verbose"});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_EQ(skipped.out, "{}\n");
    EXPECT_EQ(skipped.err, "");
  }
  EXPECT_FALSE(fs::exists(box.data()));
  const auto capitals = hook(box, "session-start", "", {{"PI_CODING_AGENT", "1"}, {"VELTO_HOOK_CLIENT", "PI"}});
  EXPECT_EQ(capitals.out, "{}\n");
  EXPECT_FALSE(fs::exists(box.data()));
}

TEST(HookCommand, UnreadablePayloadsAnswerNormallyWithTheWarningLast) {
  CliSandbox box;
  const std::string prefix = "velto hook UserPromptSubmit: hook payload could not be read: ";
  struct Case {
    std::string payload;
    std::string warning;  // empty: no warning at all
  };
  const Case cases[] = {
      {"", ""},
      {"{}", ""},
      {R"({"sessionId":"abc"})", prefix + std::string(hooks::kHookInputCarriedNothing)},
      {R"({"session_id":null})", prefix + "hook input is not valid JSON: "},
      // The whole of standard input is the payload: nothing but white space may follow it.
      {R"({"session_id":"t1","prompt":"after a NUL"})" + std::string(1, '\0') + "xyz",
       prefix + "hook input is not valid JSON: trailing characters at line 1 column 43"},
      {R"({"session_id":"t1","prompt":"then more"} {})", prefix + "hook input is not valid JSON: trailing characters"},
      {"\xff\xfe", prefix + "read hook input: "},
      // A sub-agent's output can be huge: past 32 MiB the rest is read away and the hook still answers.
      {R"({"prompt":")" + std::string(40u << 20, 'a') + R"("})",
       prefix + "read hook input: the payload is larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    const auto r = hook(box, "user-prompt-submit", c.payload);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(report_of(r).is_object());
    if (c.warning.empty()) {
      EXPECT_EQ(r.err.find("hook payload"), std::string::npos) << r.err;
    } else {
      ASSERT_FALSE(r.err.empty());
      const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_EQ(last.rfind(c.warning, 0), 0u) << r.err;
    }
  }
  // The prompt of an unreadable payload is stored nowhere.
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts"), 0);
}

// A prompt cut inside an emoji reaches the hook as a lone surrogate escape, which the agent's JSON
// library wrote: it is kept with U+FFFD in its place, as the MCP and HTTP readers keep it.
TEST(HookCommand, ALonePromptSurrogateIsStoredAsReplacement) {
  CliSandbox box;
  const std::string payload = R"({"session_id":"s1","cwd":")" + box.work().string() + R"(","prompt":"a \ud800 b"})";
  const auto r = hook(box, "user-prompt-submit", payload, {}, {"--verbose"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("hook payload"), std::string::npos) << r.err;
  EXPECT_EQ(report_of(r)["prompt_saved"], true) << r.out;
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts WHERE content = 'a ' || char(65533) || ' b'"), 1);
}

// The hook's lines on standard error quote paths, which may hold any byte: a data directory
// named to set the terminal's title shows escaped in the spool's warning.
TEST(HookCommand, WarningLinesShowControlCharactersEscaped) {
  CliSandbox box;
  const fs::path data = box.root() / "d\x1b]0;x\x07";
  fs::create_directories(data / "hooks");
  std::ofstream(data / "hooks" / "spool") << "not a directory";
  RunOptions options;
  options.stdin_text = json{{"session_id", "w1"}, {"cwd", box.work().string()}}.dump();
  const auto r = box.run_bare({"--data-dir", data.string(), "hook", "session-start"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("velto hook SessionStart: the capture spool " + (box.root() / "d\\u{1b}]0;x\\u{7}").string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
}

// An agent that never closes the hook's standard input must not hold it: the read ends at the
// event's own deadline and the run goes on as for an unreadable payload. Inside Pi, where the
// run does nothing else, the read away ends the same way.
TEST(HookCommand, AnInputNeverClosedEndsAtTheEventsDeadline) {
  using namespace std::chrono_literals;
  CliSandbox box;
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string answer;   // empty: any JSON object
    std::string warning;  // the last line of standard error; empty: standard error stays empty
  };
  const Case cases[] = {
      {{},
       "",
       "velto hook SessionEnd: hook payload could not be read: read hook input: standard input did not end within "
       "1.8 s"},
      {{{"PI_CODING_AGENT", "1"}}, "{}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "plain" : "inside Pi");
    // The same run with its input closed, under the load of the moment.
    const auto work = testing::time_of([&] {
      EXPECT_EQ(hook(box, "session-stop", json{{"session_id", "closed-1"}, {"cwd", box.work().string()}}.dump(), c.env)
                    .status,
                0);
    });
    RunOptions options{.env = c.env, .cwd = box.work()};
    options.env.insert(options.env.begin(), {"HOME", box.home().string()});
    const auto started = std::chrono::steady_clock::now();
    testing::VeltoChild child({"--data-dir", box.data().string(), "hook", "session-stop"}, options);
    // A whole payload, but the pipe stays open: it is not read as one.
    child.write_stdin(json{{"session_id", "open-1"}, {"cwd", box.work().string()}}.dump());
    const int status = child.wait();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status, 0);
    // The session's end waits 1.8 s for its input, not the 8.1 s of the other events.
    const auto deadline = hooks::hook_store_deadline(hooks::HookEvent::SessionStop);
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, testing::halfway(work, deadline, hooks::hook_store_deadline(hooks::HookEvent::SessionStart)));
    std::string answer;
    while (auto line = child.read_stdout_line(1000)) answer += *line + "\n";
    if (c.answer.empty()) {
      EXPECT_TRUE(json::parse(answer, nullptr, false).is_object()) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    const std::string err = child.rest_of_stderr();
    if (c.warning.empty()) {
      EXPECT_EQ(err, "");
    } else {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), c.warning + "\n") << err;
    }
  }
  // The payload that never ended was not taken for the session's.
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM sessions WHERE id = 'open-1'"), 0);
}

// The event's one budget covers the wait for the payload and the wait for the store together: a
// run whose input never closes and whose store stays busy spends both waits from the same budget,
// never the whole budget twice. The two waits alone take twice the budget, so the bound below
// cannot be met without one deadline, and it leaves the whole budget again for start-up under load.
TEST(HookCommand, OneDeadlineCoversThePayloadAndTheStoreTogether) {
  CliSandbox box;
  ASSERT_EQ(box.run({"stats"}).status, 0);
  struct Case {
    std::string event;
    hooks::HookEvent which;
    std::string lock;  // how another connection keeps the store busy
  };
  const Case cases[] = {
      // Locked whole: the opening itself waits.
      {"session-stop", hooks::HookEvent::SessionStop,
       "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM sessions;"},
      // Only its write lock held: the store opens, and the run's first write waits.
      {"user-prompt-submit", hooks::HookEvent::UserPromptSubmit, "BEGIN IMMEDIATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto holder = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec(c.lock));
    const auto budget = hooks::hook_store_deadline(c.which);
    RunOptions options{.env = {{"HOME", box.home().string()}}, .cwd = box.work()};
    const auto started = std::chrono::steady_clock::now();
    testing::VeltoChild child({"--data-dir", box.data().string(), "hook", c.event}, options);
    child.write_stdin(json{{"session_id", "open-2"}, {"prompt", "never sent whole"}}.dump());
    const int status = child.wait(30000);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, budget);
    EXPECT_LT(took, 2 * budget);
    std::string answer;
    while (auto line = child.read_stdout_line(1000)) answer += *line + "\n";
    EXPECT_TRUE(json::parse(answer, nullptr, false).is_object()) << answer;
  }
}

TEST(HookCommand, VerboseOutcomeAndAnUnopenableStore) {
  CliSandbox box;
  const auto verbose = hook(box, "user-prompt-submit", R"({"session_id":"v","prompt":"hello"})", {}, {"--verbose"});
  const auto outcome = report_of(verbose);
  EXPECT_EQ(outcome["event"], "UserPromptSubmit");
  EXPECT_EQ(outcome["project"], "work");
  EXPECT_EQ(outcome["prompt_saved"], true);
  EXPECT_EQ(outcome["observations_captured"], 0);

  fs::create_directories(box.root() / "bad");
  fs::permissions(box.root() / "bad", fs::perms::owner_all);
  std::ofstream(box.root() / "bad" / "velto.db") << "this is not a database, not even close to one";
  fs::permissions(box.root() / "bad" / "velto.db", fs::perms::owner_read | fs::perms::owner_write);
  RunOptions options;
  options.stdin_text = R"({"session_id":"v","last_assistant_message":"x"})";
  const auto broken =
      box.run_bare({"--data-dir", (box.root() / "bad").string(), "hook", "subagent-stop", "--verbose"}, options);
  EXPECT_EQ(broken.status, 0);
  const auto warnings = report_of(broken);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings["warnings"][0].get<std::string>().rfind("open Velto store: ", 0), 0u);
  EXPECT_EQ(broken.err.rfind("velto hook: the store could not be opened: ", 0), 0u) << broken.err;
  EXPECT_FALSE(fs::exists(box.root() / "bad" / "hooks" / "spool"));  // not busy: nothing spooled
}

// An agent whose store cannot be written (a sandbox's read-only mount) still starts its session
// and comes back from a compaction with its memories; what a hook would write is refused as a
// warning, and the store is left as it was.
TEST(HookCommand, AStoreThatCannotBeWrittenStillHandsTheAgentItsMemories) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Invoices close at midnight UTC", "The ledger closes the day then."}).status, 0);
  const std::string before = testing::read_file(box.database());
  testing::ReadOnlyView view(box.data(), box.root() / "view");
  if (!view.ready()) GTEST_SKIP() << view.why_not();
  const auto run = [&](const std::string& event, const json& payload) {
    RunOptions options;
    options.stdin_text = payload.dump();
    const VeltoRun r = box.run_bare({"--data-dir", view.path().string(), "hook", event, "--verbose"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return report_of(r);
  };
  for (const std::string event : {"session-start", "post-compaction"}) {
    SCOPED_TRACE(event);
    const json outcome = run(event, {{"session_id", "ro-1"}, {"cwd", box.work().string()}});
    EXPECT_NE(outcome["additional_context"].get<std::string>().find("Invoices close at midnight UTC"),
              std::string::npos)
        << outcome.dump();
    EXPECT_EQ(outcome["session_created"], false);
    ASSERT_TRUE(outcome.contains("warnings"));
    EXPECT_NE(outcome["warnings"][0].get<std::string>().find("read-only here, so nothing could be written"),
              std::string::npos);
    EXPECT_EQ(outcome["warnings"].dump().find("hint state"), std::string::npos) << outcome.dump();
  }
  const json prompt = run("user-prompt-submit",
                          {{"session_id", "ro-1"}, {"cwd", box.work().string()}, {"prompt", "when do invoices close"}});
  EXPECT_EQ(prompt["prompt_saved"], false);
  const json sub = run("subagent-stop",
                       {{"session_id", "ro-1"}, {"cwd", box.work().string()}, {"last_assistant_message", kLearnings}});
  EXPECT_NE(sub["system_message"].get<std::string>().find("read-only here"), std::string::npos) << sub.dump();
  EXPECT_EQ(testing::read_file(box.database()), before);
}

// A prompt longer than the store keeps (a pasted log with the question at its end) is stored cut,
// and the run says so, as `velto prompt` does; one that fits says nothing.
TEST(HookCommand, ACutPromptIsNamedInTheOutcome) {
  CliSandbox box;
  const std::string prompt = std::string(81'000, 'x') + " so why does the upload fail?";
  const auto cut_of = [](int whole) {
    return "save prompt: the prompt is longer than the store keeps (50000 bytes): kept the first 49985 of its " +
           std::to_string(whole) + " bytes and cut " + std::to_string(whole - 49985) + ", marked \"... [truncated]\"";
  };
  const std::string cut = cut_of(81029);
  const auto verbose =
      hook(box, "user-prompt-submit", json{{"session_id", "long"}, {"prompt", prompt}}.dump(), {}, {"--verbose"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  const auto outcome = report_of(verbose);
  EXPECT_EQ(outcome["prompt_saved"], true);
  EXPECT_EQ(outcome["warnings"], json::array({cut}));
  EXPECT_EQ(verbose.err, "velto hook UserPromptSubmit: " + cut + "\n");
  EXPECT_EQ(count(box.database(), "SELECT length(CAST(content AS BLOB)) FROM prompts WHERE session_id = 'long'"),
            50000);

  const auto plain = hook(box, "user-prompt-submit", json{{"session_id", "long"}, {"prompt", prompt + "!"}}.dump());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "velto hook UserPromptSubmit: " + cut_of(81030) + "\n");

  const auto fits =
      hook(box, "user-prompt-submit", json{{"session_id", "long"}, {"prompt", "short"}}.dump(), {}, {"--verbose"});
  EXPECT_EQ(fits.err, "");
  EXPECT_FALSE(report_of(fits).contains("warnings"));
}

// A spool directory that cannot be read is said once per run, under the name of the command that
// tried to replay it.
TEST(HookCommand, AnUnreadableSpoolIsSaidOnceUnderTheCommandsName) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "a title", "a body"}).status, 0);
  const fs::path spool = box.data() / "hooks" / "spool";
  fs::create_directories(spool.parent_path());
  std::ofstream(spool) << "not a directory";
  const std::string warning = "the capture spool " + spool.string() +
                              " could not be read, so nothing was replayed from it: " +
                              std::make_error_code(std::errc::not_a_directory).message();
  const auto times = [&](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  const std::pair<std::string, std::string> events[] = {
      {"session-start", "SessionStart"}, {"subagent-stop", "SubagentStop"}, {"session-stop", "SessionEnd"}};
  for (const auto& [event, name] : events) {
    SCOPED_TRACE(event);
    const auto r = hook(box, event, json{{"session_id", "sp"}, {"cwd", box.work().string()}}.dump(), {}, {"--verbose"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(times(r.err, warning), 1u) << r.err;
    EXPECT_EQ(times(r.err, "velto hook " + name + ": " + warning + "\n"), 1u) << r.err;
    const auto warnings = report_of(r)["warnings"];
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), json(warning)), 1) << warnings;
  }
  const auto doctor = box.run({"doctor", "--repair"});
  EXPECT_EQ(times(doctor.err, warning), 1u) << doctor.err;
  EXPECT_EQ(times(doctor.err, "velto doctor: " + warning + "\n"), 1u) << doctor.err;
  const auto mcp = box.run({"mcp"});
  EXPECT_EQ(times(mcp.err, "velto mcp: " + warning + "\n"), 1u) << mcp.err;
  EXPECT_EQ(times(mcp.err, warning), 1u) << mcp.err;
}

TEST(HookCommand, ABusyStoreSpoolsASubagentsLearningsForTheNextReplay) {
  CliSandbox box;
  ASSERT_EQ(box.run({"stats"}).status, 0);
  const std::vector<std::pair<std::string, std::optional<std::string>>> pi = {{"PI_CODING_AGENT", "1"},
                                                                              {"VELTO_HOOK_CLIENT", "pi"}};
  const std::string payload =
      json{{"session_id", "sub-9"}, {"cwd", box.work().string()}, {"last_assistant_message", kLearnings}}.dump();
  // The same hook on a free store, with nothing to learn, under the load of the moment.
  const auto work = testing::time_of([&] {
    const std::string nothing =
        json{{"session_id", "sub-0"}, {"cwd", box.work().string()}, {"last_assistant_message", "done"}}.dump();
    EXPECT_EQ(hook(box, "subagent-stop", nothing, pi).status, 0);
  });
  {
    // Another connection holds the write lock past the hook's deadline (3.6 s under Pi).
    auto holder = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    VeltoRun r;
    const auto took = testing::time_of([&] { r = hook(box, "subagent-stop", payload, pi); });
    EXPECT_EQ(r.status, 0);
    // The Pi cap (3.6 s) holds, not the usual 8.1 s.
    EXPECT_LT(took, testing::halfway(work, hooks::kPiDeadlineCap,
                                     hooks::hook_store_deadline(hooks::HookEvent::SubagentStop)));
    EXPECT_EQ(report_of(r)["systemMessage"],
              "Velto could not store this subagent's learnings yet, because another process is writing to the store. "
              "It is kept for later and stored when the store is free; nothing to do.");
    EXPECT_NE(r.err.find("velto hook SubagentStop: passive capture: another process is writing"), std::string::npos)
        << r.err;
    auto files = hooks::list_spool_files(hooks::spool_dir(box.data()));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 1u);
  }
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM observations"), 0);
  const auto repaired = box.run({"doctor", "--repair"});
  EXPECT_NE(repaired.out, "");
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM observations WHERE session_id = 'sub-9'"), 2);
  auto after = hooks::list_spool_files(hooks::spool_dir(box.data()));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// The hook leaves the write-ahead log behind for the next writer, but folds it in once it is long,
// so the log every later hook reads at its start stays short; a store someone else is reading is
// left as it is, without waiting.
TEST(HookCommand, ALongLogIsFoldedInUnlessTheStoreIsInUse) {
  CliSandbox box;
  const fs::path log = box.database().string() + "-wal";
  const auto prompt = [&](const std::string& text) {
    const auto r = hook(box, "user-prompt-submit",
                        json{{"session_id", "fold-1"}, {"cwd", box.work().string()}, {"prompt", text}}.dump());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts WHERE content = '" + text + "'"), 1);
  };
  prompt("a first prompt");
  {
    // Another connection makes the log long and leaves it so.
    auto writer = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer);
    sqlite3_db_config(writer->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(
        writer->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                     "INSERT INTO prompts (sync_id, session_id, content, project) "
                     "SELECT 'fill-' || i, 'fold-1', hex(randomblob(2000)), 'work' FROM n"));
  }
  const auto long_log = fs::file_size(log);
  ASSERT_GT(long_log, 256u * 1024);
  {
    auto reader = store::Db::open(box.database().string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->exec("BEGIN"));
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts"), 201);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader->get(), "SELECT count(*) FROM prompts", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    prompt("a prompt beside a reader");
    EXPECT_GE(fs::file_size(log), long_log);
    sqlite3_finalize(stmt);
  }
  prompt("a prompt on a quiet store");
  EXPECT_EQ(fs::file_size(log), 0u);
  // A short log stays for the next writer.
  prompt("one more prompt");
  EXPECT_GT(fs::file_size(log), 0u);
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts"), 204);
}

// The hook ends its process once it has answered, without closing the store: what it wrote is
// committed and its answer is whole, even on a pipe, and the locks it held are gone with it, so a
// writer that will not wait writes at once to a file that checks out.
TEST(HookCommand, AnAnsweredHookLeavesItsAnswerWholeAndTheStoreFree) {
  CliSandbox box;
  for (const std::string prompt : {"how do invoices close", "why does the ledger drift"}) {
    const auto r = hook(box, "user-prompt-submit",
                        json{{"session_id", "quick-1"}, {"cwd", box.work().string()}, {"prompt", prompt}}.dump(), {},
                        {"--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = report_of(r);
    EXPECT_TRUE(report["prompt_saved"].get<bool>()) << r.out;
    EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts WHERE content = '" + prompt + "'"), 1);
  }
  auto writer = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("PRAGMA busy_timeout = 0"));
  EXPECT_TRUE(writer->exec("BEGIN IMMEDIATE; DELETE FROM prompts WHERE session_id = 'quick-1'; COMMIT"));
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
  EXPECT_EQ(count(box.database(), "SELECT count(*) FROM prompts"), 0);
}

TEST(HookCommand, StoreLockedAtOpenStillKeepsTheLearnings) {
  CliSandbox box;
  ASSERT_EQ(box.run({"stats"}).status, 0);
  auto holder = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM sessions;"));
  const std::string payload =
      json{{"session_id", "sub-1"}, {"cwd", box.work().string()}, {"stdout", kLearnings}}.dump();
  const auto r = hook(box, "subagent-stop", payload, {{"PI_CODING_AGENT", "1"}, {"VELTO_HOOK_CLIENT", "pi"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("velto hook: the store could not be opened: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // The capture is kept, and the answer is the empty one: the store never opened to say more.
  EXPECT_EQ(r.out, "{}\n");
  auto files = hooks::list_spool_files(hooks::spool_dir(box.data()));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 1u);
}

TEST(HookCommand, AReaderThatWentAwayDoesNotFailTheHook) {
  CliSandbox box;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  const std::string binary = testing::velto_binary().string();
  const std::string data = box.data().string();
  std::vector<char*> argv{const_cast<char*>(binary.c_str()),  const_cast<char*>("--data-dir"),
                          const_cast<char*>(data.c_str()),    const_cast<char*>("hook"),
                          const_cast<char*>("session-start"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, box.work().c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace commands_hook_test
}  // namespace velto::cli

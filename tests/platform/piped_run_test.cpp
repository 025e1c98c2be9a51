// Runs of outside programs through piped_run.cpp, against scripts of the test's own on PATH.
#include "platform/piped_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_agents.hpp"
#include "support/scoped_env.hpp"
#include "support/timing.hpp"

namespace velto::platform {
namespace piped_run_test {

using std::chrono::milliseconds;
using testing::FakePrograms;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// The ten-second default is a backstop for programs that should end quickly; tests of the limit
// pass their own. Arguments, removed variables and the stream cap keep the request's own defaults
// unless a test sets them.
PipedRunRequest request_for(std::string program, std::string input = {}, milliseconds limit = milliseconds(10000)) {
  PipedRunRequest request;
  request.program = std::move(program);
  request.input = std::move(input);
  request.time_limit = limit;
  return request;
}

// No such process, or one that has ended and waits for its parent to collect it.
bool gone(int pid) {
  // Polls up to 100 times with 10 ms between, about a second, because a killed process may take a
  // moment to disappear.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the program name, which stands in parentheses and may hold spaces
    // or a ')' itself, so the last ')' is the one to trust. In "12 (sleep) Z" it is at index 9 and
    // the state at 11.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(PipedRun, HandsTheInputOverAndCollectsBothStreamsInAnEmptyDirectoryOfItsOwn) {
  FakePrograms fake;
  // The script records its arguments, directory and environment under $LOG, outside its working
  // directory, so the records do not show up in the listing. cat then echoes the input to standard
  // output.
  fake.write("prog",
             "printf '%s\\n' \"$@\" > \"$LOG/args\"\n"
             "pwd > \"$LOG/cwd\"; ls -A > \"$LOG/listing\"\n"
             "env > \"$LOG/env\"\n"
             "cat\n"
             "printf 'to err' >&2\n"
             "exit 3");
  ScopedEnv path("PATH", fake.path_env());
  ScopedEnv token("VELTO_CLOUD_TOKEN", "secret-token");
  ScopedEnv kept("VELTO_PROJECT", "kept");

  PipedRunRequest request = request_for("prog", "line one\nline two, no final line feed");
  // The space and the empty string show that arguments arrive as given, with no shell splitting or
  // dropping them: the script logs three lines, the last one empty.
  request.args = {"a b", "--flag", ""};
  // The names are gathered after the token was set above, so it is there to be found.
  request.env_removed = secret_environment_names();
  auto r = run_piped(request);
  ASSERT_TRUE(r) << r.error().cause;
  // A nonzero exit is still a successful run: the status goes into the result and is not turned
  // into an error.
  EXPECT_TRUE(r->status.exited_with(3));
  EXPECT_EQ(r->status.describe(), "exit code: 3");
  EXPECT_EQ(r->out, "line one\nline two, no final line feed");
  EXPECT_EQ(r->err, "to err");
  EXPECT_EQ(fake.logged("args"), "a b\n--flag\n\n");
  EXPECT_EQ(fake.logged("listing"), "");

  const std::string cwd = fake.logged("cwd");
  ASSERT_FALSE(cwd.empty());
  EXPECT_NE(std::filesystem::path(cwd.substr(0, cwd.size() - 1)), std::filesystem::current_path());
  // pwd ends its output with a line feed, which is cut off before the path is used. The directory
  // must already be gone when run_piped returns.
  EXPECT_FALSE(std::filesystem::exists(cwd.substr(0, cwd.size() - 1))) << "the working directory is removed";

  const std::string env = fake.logged("env");
  EXPECT_EQ(env.find("VELTO_CLOUD_TOKEN"), std::string::npos);
  EXPECT_NE(env.find("VELTO_PROJECT=kept"), std::string::npos);
}

TEST(PipedRun, SecretNamesAreTheProgramsOwnCredentials) {
  ScopedEnv token("VELTO_CLOUD_TOKEN", "t");
  ScopedEnv key("VELTO_SIGNING_KEY", "k");
  ScopedEnv other("OTHER_TOKEN", "o");
  ScopedEnv plain("VELTO_DATA_DIR", "/d");
  const auto names = secret_environment_names();
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("VELTO_CLOUD_TOKEN"));
  EXPECT_TRUE(has("VELTO_SIGNING_KEY"));
  // OTHER_TOKEN has a secret-looking ending but not the VELTO_ start, and VELTO_DATA_DIR has the
  // start but names no credential; both must stay out of the list.
  EXPECT_FALSE(has("OTHER_TOKEN"));
  EXPECT_FALSE(has("VELTO_DATA_DIR"));
}

TEST(PipedRun, ALargeInputDoesNotDeadlockAgainstAProgramThatWritesFirst) {
  FakePrograms fake;
  // 1 MiB out before reading anything, then the input back on standard error.
  fake.write("prog", "head -c 1048576 /dev/zero\ncat >&2");
  ScopedEnv path("PATH", fake.path_env());
  // Both directions carry far more than a pipe holds. Writing all the input before reading would
  // leave the program blocked on its output and the caller blocked on the program's input, each
  // waiting for the other.
  const std::string input(3 * 1024 * 1024, 'x');
  auto r = run_piped(request_for("prog", input));
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->out.size(), 1048576u);
  EXPECT_EQ(r->err, input);
}

TEST(PipedRun, AProgramThatDoesNotReadItsInputStillAnswers) {
  FakePrograms fake;
  fake.write("prog", "printf 'answer'");
  ScopedEnv path("PATH", fake.path_env());
  // The program exits with most of its input unwritten, so the write meets a closed pipe. That
  // must neither kill the test process by a signal nor turn the answer into an error.
  auto r = run_piped(request_for("prog", std::string(2 * 1024 * 1024, 'x')));
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_TRUE(r->status.exited_with(0));
  EXPECT_EQ(r->out, "answer");
}

TEST(PipedRun, TheTimeLimitCoversTheWriteAndKillsTheWholeProcessGroup) {
  FakePrograms fake;
  // Never reads, so a large input can never be written whole.
  fake.write("stuck", "exec sleep 30");
  // Exits at once but leaves a process behind that holds the output open.
  fake.write("leaver", "sleep 30 &\necho $! > \"$LOG/pid\"\nexit 0");
  ScopedEnv path("PATH", fake.path_env());

  struct Case {
    std::string program;
    std::string input;
  };
  // Each case holds the run up differently: waiting for a silent program, a write that cannot
  // finish, and output kept open by a child after its parent has exited.
  const Case cases[] = {{"stuck", ""}, {"stuck", std::string(4 * 1024 * 1024, 'x')}, {"leaver", ""}};
  for (const Case& c : cases) {
    const auto start = Clock::now();
    auto r = run_piped(request_for(c.program, c.input, milliseconds(1000)));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().kind, PipedRunError::Kind::TimedOut) << c.program;
    EXPECT_EQ(r.error().cause, "the time limit of 1 s passed");
    // The lower bound proves that the run waited for the limit and did not fail early; the 100 ms
    // below it is slack.
    EXPECT_GE(took, milliseconds(900)) << c.program;
    // The time limit, not the 30 s the program or the one it left behind would hold on.
    EXPECT_LT(took, testing::halfway(milliseconds(0), milliseconds(1000), milliseconds(30000))) << c.program;
  }
  // Only leaver writes this file, so it is read after the loop. The empty check comes first
  // because stoi throws when given no number.
  const std::string pid = fake.logged("pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone(std::stoi(pid))) << "the left-behind process was killed with its group";
}

TEST(PipedRun, EachStreamIsCapped) {
  FakePrograms fake;
  // 9000000 bytes is just over the default cap of 8388608, so the run fails on size long before
  // its time limit.
  fake.write("loud", "head -c 9000000 /dev/zero");
  fake.write("noisy", "head -c 9000000 /dev/zero >&2");
  fake.write("exact", "head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2");
  ScopedEnv path("PATH", fake.path_env());

  auto loud = run_piped(request_for("loud"));
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().kind, PipedRunError::Kind::Failed);
  EXPECT_EQ(loud.error().cause, "standard output passed the 8388608-byte limit");

  auto noisy = run_piped(request_for("noisy"));
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error().cause, "standard error passed the 8388608-byte limit");

  PipedRunRequest at_cap = request_for("exact");
  // The cap is inclusive and counted for each stream: 1000 bytes on both pass a cap of 1000
  // although they total 2000, and a cap of 999 refuses them.
  at_cap.stream_cap = 1000;
  auto exact = run_piped(at_cap);
  ASSERT_TRUE(exact) << exact.error().cause;
  EXPECT_EQ(exact->out.size(), 1000u);
  EXPECT_EQ(exact->err.size(), 1000u);
  at_cap.stream_cap = 999;
  EXPECT_FALSE(run_piped(at_cap));
}

TEST(PipedRun, OnlyAbsolutePathDirectoriesAreSearched) {
  FakePrograms fake;
  fake.write("prog", "exit 0");
  // The program lies only in the working directory and in a relative PATH entry.
  const auto here = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before the assertion,
  // which would leave the test early on failure.
  std::filesystem::current_path(fake.bin());
  // The entries are ".", "bin", an empty one and /nonexistent. An empty PATH entry conventionally
  // means the working directory, so it has to be passed over just like ".".
  ScopedEnv path("PATH", std::string(".:bin::") + "/nonexistent");
  auto r = run_piped(request_for("prog"));
  std::filesystem::current_path(here);
  ASSERT_FALSE(r);
  // A program that cannot be found is reported as Start, apart from the Failed and TimedOut kinds
  // used for runs that did begin.
  EXPECT_EQ(r.error().kind, PipedRunError::Kind::Start);
  EXPECT_EQ(r.error().cause, "No such file or directory");
}

}  // namespace piped_run_test
}  // namespace velto::platform

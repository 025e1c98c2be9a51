#include "project/git.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/fake_git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace velto::project {
namespace git_test {

using namespace std::chrono_literals;
using testing::FakeGit;
using testing::ScopedEnv;
using testing::TempDir;

// A process that is gone, or a zombie waiting for a parent that is not us.
bool process_gone_now(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// SIGKILL is delivered asynchronously: a grandchild killed with the group may still be
// running for a moment on a loaded machine.
bool process_gone(pid_t pid) {
  return testing::eventually([&] { return process_gone_now(pid); }, testing::kHangGuard, 10ms);
}

TEST(GitRunner, NotInstalled) {
  TempDir dir;
  ScopedEnv path("PATH", "");
  EXPECT_EQ(run_git(dir.path(), {"rev-parse", "--show-toplevel"}), std::nullopt);
  EXPECT_EQ(run_git_with_input(dir.path(), {"cat-file", "--batch-check"}, "x\n", {0}).error(),
            "git is not installed or is not on the PATH");
}

TEST(GitRunner, NeverLooksInTheCurrentDirectory) {
  TempDir dir;
  { std::ofstream(dir.path() / "git") << "#!/bin/sh\necho planted\n"; }
  ::chmod((dir.path() / "git").c_str(), 0755);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // Empty and relative entries both mean the current directory to a shell.
    ScopedEnv path("PATH", ":.:bin");
    EXPECT_EQ(run_git(dir.path(), {"version"}), std::nullopt);
    EXPECT_EQ(run_git_with_input(dir.path(), {"version"}, "", {0}).error(),
              "git is not installed or is not on the PATH");
  }
  std::filesystem::current_path(old_cwd);
}

TEST(GitRunner, StartFailure) {
  FakeGit git("");
  std::ofstream(git.dir() / "bin" / "git") << "#!/nonexistent/interpreter\n";
  EXPECT_EQ(run_git(git.dir(), {"version"}), std::nullopt);
  EXPECT_EQ(run_git_with_input(git.dir(), {"version"}, "", {0}).error(),
            "git could not be started: No such file or directory");
}

TEST(GitRunner, ArgumentsAndEnvironment) {
  FakeGit git(R"(printf '%s|' "$@"; echo "$GIT_OPTIONAL_LOCKS$GIT_TERMINAL_PROMPT${GIT_NO_LAZY_FETCH:-unset}")");
  TempDir repo;
  const std::string dir = repo.path().string();
  EXPECT_EQ(run_git(repo.path(), {"rev-parse", "--show-toplevel"}),
            "-C|" + dir + "|-c|core.fsmonitor=false|rev-parse|--show-toplevel|00unset");
  EXPECT_EQ(run_git_with_input(repo.path(), {"cat-file", "--batch-check"}, "", {0}).value(),
            "-C|" + dir + "|-c|core.fsmonitor=false|cat-file|--batch-check|001\n");
}

TEST(GitRunner, OutputDecodingAndTrimming) {
  FakeGit git(R"(printf '  \377x /path \n')");
  TempDir dir;
  EXPECT_EQ(run_git(dir.path(), {"x"}), "\xEF\xBF\xBDx /path");
  EXPECT_EQ(run_git_with_input(dir.path(), {"x"}, "", {0}).value(), "  \xEF\xBF\xBDx /path \n");
}

TEST(GitRunner, ExitStatuses) {
  TempDir dir;
  {
    FakeGit git("echo out; exit 1");
    EXPECT_EQ(run_git(dir.path(), {"x"}), std::nullopt);
    EXPECT_EQ(run_git_with_input(dir.path(), {"x"}, "", {0, 1}).value(), "out\n");
    EXPECT_EQ(run_git_with_input(dir.path(), {"x"}, "", {0}).error(), "git exited with exit code: 1");
  }
  {
    FakeGit git("echo fatal >&2; exit 128");
    EXPECT_EQ(run_git_with_input(dir.path(), {"x"}, "", {0, 1}).error(), "git exited with exit code: 128");
  }
  {
    FakeGit git("kill -9 $$");
    EXPECT_EQ(run_git(dir.path(), {"x"}), std::nullopt);
    EXPECT_EQ(run_git_with_input(dir.path(), {"x"}, "", {0}).error(), "git exited with signal: 9");
  }
}

TEST(GitRunner, NotInsideARepositoryGivesNothingFromRealGit) {
  TempDir dir;
  EXPECT_EQ(run_git(dir.path(), {"rev-parse", "--show-toplevel"}), std::nullopt);
  ASSERT_EQ(std::system(("git init -q '" + dir.path().string() + "'").c_str()), 0);
  EXPECT_EQ(run_git(dir.path(), {"rev-parse", "--show-toplevel"}), std::filesystem::canonical(dir.path()).string());
}

TEST(GitRunner, TimeOutKillsAndReapsTheWholeRun) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  FakeGit git("sleep 60 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait");
  auto read_pids = [&] {
    std::ifstream in(pids);
    std::vector<pid_t> v;
    for (pid_t p; in >> p;) v.push_back(p);
    return v;
  };
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the script to record both pids even on a loaded machine.
  EXPECT_EQ(run_git(dir.path(), {"x"}, 1500ms), std::nullopt);
  const auto first = read_pids();
  std::filesystem::remove(pids);
  const auto r = run_git_with_input(dir.path(), {"x"}, "input", {0}, 1500ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error(), "git did not answer within 2 seconds");
  // Two time limits, not the minute the left-behind sleep would hold the output open.
  EXPECT_LT(elapsed, testing::halfway(0s, 2 * 1500ms, 60s));
  const auto second = read_pids();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  for (pid_t p : first) EXPECT_TRUE(process_gone(p)) << p;
  for (pid_t p : second) EXPECT_TRUE(process_gone(p)) << p;
}

TEST(GitRunner, EmptyInputStillEndsTheList) {
  FakeGit git("cat; echo done");
  TempDir dir;
  EXPECT_EQ(run_git_with_input(dir.path(), {"x"}, "", {0}, 5s).value(), "done\n");
  EXPECT_EQ(run_git_with_input(dir.path(), {"x"}, std::string("a\0b", 3), {0}, 5s).value(),
            std::string("a\0bdone\n", 8));
}

TEST(GitRunner, OutputLargerThanThePipe) {
  FakeGit git("head -c 1000000 /dev/zero | tr '\\0' a");
  TempDir dir;
  const auto out = run_git_with_input(dir.path(), {"x"}, "", {0});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), 1000000u);
  // The one-line runner reads only after the exit, so such a git cannot finish in time.
  EXPECT_EQ(run_git(dir.path(), {"x"}, 300ms), std::nullopt);
}

// Many runs at once: a git that leaves without reading its input must not end this
// process with SIGPIPE, and no run may inherit another run's pipe ends (a fast run would
// then wait for the slow one to end before seeing the end of its input). The slow run lasts
// until the test lets it go, which is only once every other run has ended.
TEST(GitRunner, ConcurrentRunsShareNothing) {
  TempDir dir;
  const std::string started = (dir / "started").string();
  const std::string release = (dir / "release").string();
  FakeGit git("case \"$5\" in slow) touch '" + started + "'; while [ ! -e '" + release +
              "' ]; do sleep 0.05; done ;; quit) exit 0 ;; *) cat ;; esac");
  const std::string big(4 << 20, 'x');
  std::thread slow(
      [&] { EXPECT_TRUE(run_git_with_input(dir.path(), {"slow"}, "", {0}, 2 * testing::kHangGuard).has_value()); });
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); })) << "the slow run never started";
  std::vector<std::thread> runs;
  for (int i = 0; i < 12; ++i) {
    runs.emplace_back([&, i] {
      const auto r = run_git_with_input(dir.path(), {i % 2 == 0 ? "quit" : "echo"}, big, {0}, testing::kHangGuard);
      ASSERT_TRUE(r.has_value()) << r.error();
      if (i % 2 == 1) {
        EXPECT_EQ(r->size(), big.size());
      }
    });
  }
  for (auto& t : runs) t.join();
  std::ofstream{release};
  slow.join();
}

}  // namespace git_test
}  // namespace velto::project

#pragma once
// A real terminal for a program under test: a private tmux server (its own socket in a
// temporary directory) running one shell command line in a detached session. The test types
// with send-keys and reads the screen with capture-pane. The server makes the pane its own
// session with the pane as controlling terminal, so this works without a terminal of the
// test's own and whatever process group the test runner is in.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace velto::testing {

// The text in single quotes for /bin/sh.
inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

class TmuxSession {
 public:
  TmuxSession(const std::string& command, int columns, int rows) {
    started_ = run({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows), command})
                   .status == 0;
  }
  ~TmuxSession() { run({"kill-server"}); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool started() const { return started_; }

  // Key names as send-keys takes them: "Enter", "Down", "Space", "C-c", "BSpace", "Escape", "j".
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), names.begin(), names.end());
    EXPECT_EQ(run(args).status, 0);
  }

  std::string screen() { return run({"capture-pane", "-p", "-J", "-t", "t"}).out; }
  // A pane format expanded by display-message, such as "#{alternate_on}".
  std::string format(const std::string& text) { return run({"display-message", "-p", "-t", "t", text}).out; }

  // Polls the screen until `ready` holds, for at most `timeout`; the last screen is kept in
  // `last` either way.
  bool wait_until(const std::function<bool(const std::string&)>& ready,
                  std::chrono::milliseconds timeout = kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      last = screen();
      if (ready(last)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Until the screen holds `text`.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = kHangGuard) {
    return wait_until([text](const std::string& screen) { return screen.find(text) != std::string::npos; }, timeout);
  }

  std::string last;

  // Any tmux command on this server; the session's one pane is target "t". Every client call is
  // bounded, so a wedged server fails the test instead of hanging it.
  VeltoRun run(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"10", "/usr/bin/tmux", "-u", "-S", (dir_.path() / "tmux.sock").string(), "-f", "/dev/null"});
    RunOptions options;
    options.env = {{"TMUX", std::nullopt}, {"SHELL", "/bin/sh"}};
    return run_program("/usr/bin/timeout", args, options);
  }

 private:
  TempDir dir_;
  bool started_ = false;
};

}  // namespace velto::testing

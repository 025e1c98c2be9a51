// The real `velto tui` on a real terminal: tmux gives it a pane of its own (no controlling
// terminal of the test is needed), the test types into it and reads the screen back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"
#include "support/tui_store.hpp"

namespace velto::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A tmux server on a socket of its own, killed (with everything in its panes) at scope end.
// Every client call is bounded by `timeout`, so a wedged server fails the test, never hangs it.
class Tmux {
 public:
  Tmux(std::string tmux, fs::path dir) : tmux_(std::move(tmux)), socket_(std::move(dir) / "tmux.sock") {}
  ~Tmux() { (void)run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  testing::VeltoRun run(const std::vector<std::string>& args) const {
    std::vector<std::string> words{"10", tmux_, "-u", "-S", socket_.string(), "-f", "/dev/null"};
    words.insert(words.end(), args.begin(), args.end());
    return testing::run_program("/usr/bin/timeout", words, {.env = {{"TMUX", std::nullopt}}});
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args{"send-keys", "-t", "v"};
    args.insert(args.end(), keys.begin(), keys.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string screen() const { return run({"capture-pane", "-p", "-t", "v"}).out; }
  std::string format(const std::string& f) const { return run({"display-message", "-p", "-t", "v", f}).out; }

  // Polls the screen until `ready` holds; false (and the last screen in the failure) after 30 s.
  bool wait_for(const std::function<bool(const std::string&)>& ready, const std::string& what) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = screen();
      if (ready(last)) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "waited in vain for " << what << "; the screen:\n" << last;
    return false;
  }
  bool wait_for_text(const std::string& text) const {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, "\"" + text + "\"");
  }

 private:
  std::string tmux_;
  fs::path socket_;
};

class TuiCommand : public testing::TuiStore {};

// Open, page, search (typed and pasted), a detail whose stored text holds escape sequences,
// delete with confirmation, quit; afterwards the terminal is as it was.
TEST_F(TuiCommand, RunsOnARealTerminalAndGivesItBack) {
  const auto tmux = platform::find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  for (int i = 0; i < 59; ++i) save("note " + std::to_string(i), "hay");
  const std::int64_t needle = save("needle \x1b]0;PWNED\x07 title", "first line\x1b[2J\x1b[31m red\nsecond line\x1b]52;c;aGk=\x07");

  testing::TempDir work;
  const fs::path home = work.path() / "home";
  fs::create_directories(home);
  const fs::path script = work.path() / "pane.sh";
  {
    std::ofstream out(script);
    out << "cd '" << work.path().string() << "'\n"
        << "export HOME='" << home.string() << "' VELTO_SYSTEM_LANGUAGE=en LANG=C.UTF-8\n"
        << "read go\n"
        << "stty -g > before\n"
        << "'" << testing::velto_binary().string() << "' --data-dir '" << store.dir().string() << "' tui 2> err\n"
        << "echo $? > rc.tmp\n"
        << "stty -g > after\n"
        << "mv rc.tmp rc\n"
        << "exec cat\n";
  }
  Tmux t(*tmux, work.path());
  auto started = t.run({"new-session", "-d", "-s", "v", "-x", "120", "-y", "40", "sh '" + script.string() + "'"});
  ASSERT_EQ(started.status, 0) << started.err;
  // Everything the program writes to its terminal, from its first byte on.
  ASSERT_EQ(t.run({"pipe-pane", "-O", "-t", "v", "cat > '" + (work.path() / "output").string() + "'"}).status, 0);
  t.keys({"go", "Enter"});

  // Home, wide enough for the picture.
  ASSERT_TRUE(t.wait_for_text("ACTIONS"));
  EXPECT_NE(t.screen().find("HOME"), std::string::npos);
  EXPECT_EQ(t.format("#{alternate_on}"), "1\n");

  // The dashboard, then a page down: 27 rows show at 120x40.
  t.keys({"g"});
  ASSERT_TRUE(t.wait_for_text(" 1 of 60 "));
  t.keys({"PageDown"});
  ASSERT_TRUE(t.wait_for_text(" 28 of 60 "));

  // The search: a bracketed paste appends to it as one piece, the next key reloads the lists.
  t.keys({"/"});
  ASSERT_TRUE(t.wait_for_text("type to search as you go"));
  ASSERT_EQ(t.run({"set-buffer", "needl"}).status, 0);
  ASSERT_EQ(t.run({"paste-buffer", "-p", "-t", "v"}).status, 0);
  t.keys({"-l", "e"});
  ASSERT_TRUE(t.wait_for_text("1 / 60"));
  EXPECT_NE(t.screen().find(" / needle"), std::string::npos);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text("/ edit  Esc clear the search"));
  // Outside the search a paste is ignored: a pasted q does not quit.
  ASSERT_EQ(t.run({"set-buffer", "q"}).status, 0);
  ASSERT_EQ(t.run({"paste-buffer", "-p", "-t", "v"}).status, 0);

  // The detail: stored controls are drawn as placeholders, line breaks stay breaks.
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text(" Content "));
  const std::string detail = t.screen();
  EXPECT_NE(detail.find("first line\xEF\xBF\xBD[2J\xEF\xBF\xBD[31m red"), std::string::npos) << detail;
  EXPECT_NE(detail.find("second line\xEF\xBF\xBD]52;c;aGk="), std::string::npos) << detail;
  EXPECT_EQ(t.format("#{pane_title}").find("PWNED"), std::string::npos);

  // Delete with confirmation; the interface goes back to the dashboard.
  t.keys({"d"});
  ASSERT_TRUE(t.wait_for_text("Delete memory #" + std::to_string(needle) + "?"));
  t.keys({"y"});
  ASSERT_TRUE(t.wait_for_text("Memory #" + std::to_string(needle) + " deleted"));
  EXPECT_NE(t.screen().find("DASHBOARD"), std::string::npos);

  // Quit: the exit status, the terminal's modes and the screen are back as they were.
  t.keys({"q"});
  const fs::path rc = work.path() / "rc";
  ASSERT_TRUE(t.wait_for([&](const std::string&) { return fs::exists(rc); }, "the program to end"));
  EXPECT_EQ(read_file(rc), "0\n");
  EXPECT_EQ(read_file(work.path() / "err"), "");
  EXPECT_EQ(read_file(work.path() / "after"), read_file(work.path() / "before"));
  EXPECT_FALSE(read_file(work.path() / "before").empty());
  EXPECT_EQ(t.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
  EXPECT_EQ(t.run({"pipe-pane", "-t", "v"}).status, 0);  // closes the capture
  const std::string output = read_file(work.path() / "output");
  EXPECT_NE(output.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(output.find("\x1b[?2004h"), std::string::npos);
  const std::size_t restored = output.rfind("\x1b[?2004l");
  ASSERT_NE(restored, std::string::npos);
  EXPECT_NE(output.find("\x1b[?1049l", restored), std::string::npos);
  EXPECT_NE(output.find("\x1b[?25h", restored), std::string::npos);
  // None of the stored sequences reached the terminal.
  EXPECT_EQ(output.find("\x1b]0;PWNED"), std::string::npos);
  EXPECT_EQ(output.find("\x1b]52;c;aGk="), std::string::npos);
  EXPECT_EQ(output.find("\x1b[31m"), std::string::npos);

  EXPECT_EQ(store.integer("SELECT deleted_at IS NOT NULL FROM observations WHERE id = ?1", {needle}), 1);
  EXPECT_EQ(store.integer("SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL"), 59);
}

}  // namespace
}  // namespace velto::cli

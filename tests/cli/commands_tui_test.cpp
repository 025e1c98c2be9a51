// The real `velto tui` on a real terminal: tmux gives it a pane of its own (no controlling
// terminal of the test is needed), the test types into it and reads the screen back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"
#include "support/tui_store.hpp"

namespace velto::cli {
namespace commands_tui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::read_file;

class TuiCommand : public testing::TuiStore {
 protected:
  // `velto tui` on this store in a tmux pane of 120x40, in English, with a home of its own so
  // that its Setup screen finds and writes no agent of the machine.
  std::unique_ptr<testing::TmuxSession> open_pane() {
    const fs::path script = work.path() / "pane.sh";
    fs::create_directories(home());
    std::ofstream(script) << "cd '" << work.path().string() << "'\n"
                          << "unset XDG_CONFIG_HOME APPDATA CLAUDE_CONFIG_DIR DSH_HOME PI_CODING_AGENT_DIR\n"
                          << "export HOME='" << home().string() << "' VELTO_SYSTEM_LANGUAGE=en LANG=C.UTF-8\n"
                          << "'" << testing::velto_binary().string() << "' --data-dir '" << store.dir().string()
                          << "' tui 2> err\n"
                          << "exec cat\n";
    auto pane = std::make_unique<testing::TmuxSession>("sh '" + script.string() + "'", 120, 40);
    EXPECT_TRUE(pane->started());
    EXPECT_TRUE(pane->wait_for("ACTIONS", 30s)) << pane->last;
    return pane;
  }
  fs::path home() const { return work.path() / "home"; }

  testing::TempDir work;
};

// Open, page, search (typed and pasted), a detail whose stored text holds escape sequences,
// delete with confirmation, quit; afterwards the terminal is as it was.
TEST_F(TuiCommand, RunsOnARealTerminalAndGivesItBack) {
  const auto tmux = platform::find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  for (int i = 0; i < 59; ++i) save("note " + std::to_string(i), "hay");
  const std::int64_t needle =
      save("needle \x1b]0;PWNED\x07 title", "first line\x1b[2J\x1b[31m red\nsecond line\x1b]52;c;aGk=\x07");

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
  testing::TmuxSession t("sh '" + script.string() + "'", 120, 40);
  ASSERT_TRUE(t.started());
  // Everything the program writes to its terminal, from its first byte on.
  ASSERT_EQ(t.run({"pipe-pane", "-O", "-t", "t", "cat > '" + (work.path() / "output").string() + "'"}).status, 0);
  t.keys({"go", "Enter"});

  // Home, wide enough for the picture.
  ASSERT_TRUE(t.wait_for("ACTIONS", 30s)) << t.last;
  EXPECT_NE(t.screen().find("HOME"), std::string::npos);
  EXPECT_EQ(t.format("#{alternate_on}"), "1\n");

  // The dashboard, then a page down: 27 rows show at 120x40.
  t.keys({"g"});
  ASSERT_TRUE(t.wait_for(" 1 of 60 ", 30s)) << t.last;
  t.keys({"PageDown"});
  ASSERT_TRUE(t.wait_for(" 28 of 60 ", 30s)) << t.last;

  // The search: a bracketed paste appends to it as one piece, the next key reloads the lists.
  t.keys({"/"});
  ASSERT_TRUE(t.wait_for("type to search as you go", 30s)) << t.last;
  ASSERT_EQ(t.run({"set-buffer", "needl"}).status, 0);
  ASSERT_EQ(t.run({"paste-buffer", "-p", "-t", "t"}).status, 0);
  t.keys({"-l", "e"});
  ASSERT_TRUE(t.wait_for("1 / 60", 30s)) << t.last;
  EXPECT_NE(t.screen().find(" / needle"), std::string::npos);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("/ edit  Esc clear the search", 30s)) << t.last;
  // Outside the search a paste is ignored: a pasted q does not quit.
  ASSERT_EQ(t.run({"set-buffer", "q"}).status, 0);
  ASSERT_EQ(t.run({"paste-buffer", "-p", "-t", "t"}).status, 0);

  // The detail: stored controls are drawn as placeholders, line breaks stay breaks.
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for(" Content ", 30s)) << t.last;
  const std::string detail = t.screen();
  EXPECT_NE(detail.find("first line\xEF\xBF\xBD[2J\xEF\xBF\xBD[31m red"), std::string::npos) << detail;
  EXPECT_NE(detail.find("second line\xEF\xBF\xBD]52;c;aGk="), std::string::npos) << detail;
  EXPECT_EQ(t.format("#{pane_title}").find("PWNED"), std::string::npos);

  // Delete with confirmation; the interface goes back to the dashboard.
  t.keys({"d"});
  ASSERT_TRUE(t.wait_for("Delete memory #" + std::to_string(needle) + "?", 30s)) << t.last;
  t.keys({"y"});
  ASSERT_TRUE(t.wait_for("Memory #" + std::to_string(needle) + " deleted", 30s)) << t.last;
  EXPECT_NE(t.screen().find("DASHBOARD"), std::string::npos);

  // Quit: the exit status, the terminal's modes and the screen are back as they were.
  t.keys({"q"});
  const fs::path rc = work.path() / "rc";
  ASSERT_TRUE(t.wait_until([&](const std::string&) { return fs::exists(rc); }, 30s))
      << "waited in vain for the program to end; the screen:\n"
      << t.last;
  EXPECT_EQ(read_file(rc), "0\n");
  EXPECT_EQ(read_file(work.path() / "err"), "");
  EXPECT_EQ(read_file(work.path() / "after"), read_file(work.path() / "before"));
  EXPECT_FALSE(read_file(work.path() / "before").empty());
  EXPECT_EQ(t.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
  EXPECT_EQ(t.run({"pipe-pane", "-t", "t"}).status, 0);  // closes the capture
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

// What a Setup or Options run reports stays in the status line: the refresh after it reloads
// the screens without putting its own line in its place.
TEST_F(TuiCommand, SetupAndOptionsKeepTheirOutcomeInTheStatusLine) {
  if (!platform::find_program("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  auto t = open_pane();
  auto outcome = [&](std::string_view text) {
    EXPECT_TRUE(t->wait_for(text, 30s)) << t->last;
    EXPECT_EQ(t->last.find("Data refreshed"), std::string::npos) << t->last;
    EXPECT_NE(t->last.find("HOME"), std::string::npos) << t->last;
  };
  const std::string setup_hint = "j/k select  space tick  Enter continue  Backspace back  Esc cancel";
  const std::string options_hint = "j/k select  Enter choose  Esc back";

  // Options is the home menu's fourth row; the cursor stays where it was between visits.
  auto open_options = [&] {
    t->keys({"k", "k", "k", "k", "k", "k", "j", "j", "j", "Enter"});
    return t->wait_for(options_hint, 30s);
  };

  // Esc on the change menu of Options saves and leaves.
  ASSERT_TRUE(open_options()) << t->last;
  t->keys({"Escape"});
  outcome("Preferences saved");

  // Setup cancelled.
  t->keys({"S"});
  ASSERT_TRUE(t->wait_for(setup_hint, 30s)) << t->last;
  t->keys({"Escape"});
  outcome("Setup cancelled. Nothing was changed.");

  // An agent whose file setup refuses: the failed install is reported, not hidden.
  fs::create_directories(home() / ".config/opencode");
  std::ofstream(home() / ".config/opencode/opencode.json") << "{\"mcp\": ";
  t->keys({"S"});
  ASSERT_TRUE(t->wait_for(setup_hint, 30s)) << t->last;
  t->keys({"Space", "Enter"});
  outcome("could not configure OpenCode");

  // A settings file that cannot be kept is left as it is, and Options says so.
  const fs::path settings = store.dir() / "settings.json";
  std::ofstream(settings) << "{\"interface\": ";
  ASSERT_TRUE(open_options()) << t->last;
  t->keys({"Escape"});
  outcome("could not save preferences");
  EXPECT_EQ(read_file(settings), "{\"interface\": ");
  EXPECT_EQ(read_file(home() / ".config/opencode/opencode.json"), "{\"mcp\": ");
}

// Wrapped rows keep their leading spaces as written: two before a help row's keys and 17 before its continuation, four
// before a detail line's text, and no blank more.
TEST_F(TuiCommand, WrappedRowsKeepTheirLeadingSpaces) {
  if (!platform::find_program("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  save("indented", "code:\n    x\n  two  words");
  auto t = open_pane();

  t->keys({"?"});
  ASSERT_TRUE(t->wait_for("Navigation", 30s)) << t->last;
  EXPECT_NE(t->last.find("\n│  j / Down       move selection or scroll down"), std::string::npos) << t->last;
  EXPECT_NE(t->last.find("\n│                 observations, sessions, prompts"), std::string::npos) << t->last;

  t->keys({"Escape", "g", "Enter"});
  ASSERT_TRUE(t->wait_for(" Content ", 30s)) << t->last;
  EXPECT_NE(t->last.find("\n│    x "), std::string::npos) << t->last;
  EXPECT_NE(t->last.find("\n│  two  words "), std::string::npos) << t->last;
}

}  // namespace commands_tui_test
}  // namespace velto::cli

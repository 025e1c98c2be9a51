// The real `velto tui` at the standard terminal size, 80x24, in a tmux pane of its own: what it
// says it did is what the store holds, and every screen can show all it has.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/run_velto.hpp"
#include "support/screen_text.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"
#include "support/tui_store.hpp"
#include "tui/draw.hpp"
#include "util/text.hpp"

namespace velto::tui::terminal_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TuiTerminal : public testing::TuiStore {
 protected:
  // `velto tui` on this store in English, with a home of its own, at the given size.
  std::unique_ptr<testing::TmuxSession> open_pane(int columns = 80, int rows = 24) {
    const fs::path script = work.path() / "pane.sh";
    fs::create_directories(work.path() / "home");
    std::ofstream(script) << "cd '" << work.path().string() << "'\n"
                          << "export HOME='" << (work.path() / "home").string()
                          << "' VELTO_SYSTEM_LANGUAGE=en LANG=C.UTF-8\n"
                          << "'" << testing::velto_binary().string() << "' --data-dir '" << store.dir().string()
                          << "' tui 2> err\n"
                          << "exec cat\n";
    auto pane = std::make_unique<testing::TmuxSession>("sh '" + script.string() + "'", columns, rows);
    EXPECT_TRUE(pane->started());
    EXPECT_TRUE(pane->wait_for("Uninstall Velto", 30s)) << pane->last;
    return pane;
  }

  // The rows of the screen last read.
  static std::vector<std::string> rows_of(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    return rows;
  }
  static bool row_holds(const std::string& screen, std::size_t row, std::string_view text) {
    const auto rows = rows_of(screen);
    return row < rows.size() && rows[row].find(text) != std::string::npos;
  }
  // Where `text` starts on the first row that holds it after `marker`, or npos.
  static std::size_t column_of(const std::string& screen, std::string_view marker, std::string_view text) {
    for (const std::string& row : rows_of(screen))
      if (const std::size_t m = row.find(marker); m != std::string::npos && row.find(text, m) != std::string::npos)
        return row.find(text, m);
    return std::string::npos;
  }

  testing::TempDir work;
};

#define VELTO_NEEDS_TMUX() \
  if (!platform::find_program("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)"

// A soft deletion of a session takes its memories and prompts and keeps the session, and the
// dialog, the result line and the help all say so; the permanent one takes the session too. No
// text promises that what went comes back: nothing brings it back.
TEST_F(TuiTerminal, DeletingASessionSaysWhatWent) {
  VELTO_NEEDS_TMUX();
  const std::int64_t id = save("the one memory", "text");
  auto t = open_pane();
  const auto sessions = [&] { return store.integer("SELECT COUNT(*) FROM sessions WHERE id = 's1'"); };

  t->keys({"?"});
  ASSERT_TRUE(t->wait_for(" 1 of 39 ", 30s)) << t->last;
  t->keys({"-N", "100", "Down"});
  ASSERT_TRUE(t->wait_for("Nothing deleted either way comes back.", 30s)) << t->last;
  EXPECT_NE(t->last.find("(the sessions themselves stay). Asks first."), std::string::npos) << t->last;
  EXPECT_NE(t->last.find("the same, sessions included. Asks first."), std::string::npos) << t->last;
  EXPECT_EQ(t->last.find("come back;"), std::string::npos) << t->last;

  t->keys({"s"});
  ASSERT_TRUE(t->wait_for("j/k session", 30s)) << t->last;
  t->keys({"d"});
  ASSERT_TRUE(t->wait_for("Empty session s1?", 30s)) << t->last;
  EXPECT_NE(t->last.find("Hidden, not erased, and there is no undo."), std::string::npos) << t->last;
  EXPECT_EQ(t->last.find("recovered"), std::string::npos) << t->last;
  t->keys({"y"});
  ASSERT_TRUE(t->wait_for("Session s1 kept; 1 memory(s) and 0 prompt(s) deleted (D removes the session)", 30s))
      << t->last;
  EXPECT_EQ(t->last.find("Session s1 deleted"), std::string::npos) << t->last;
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(store.integer("SELECT deleted_at IS NOT NULL FROM observations WHERE id = ?1", {id}), 1);

  t->keys({"D"});
  ASSERT_TRUE(t->wait_for("This cannot be undone.", 30s)) << t->last;
  EXPECT_NE(t->last.find("Delete session s1?"), std::string::npos) << t->last;
  t->keys({"y"});
  ASSERT_TRUE(t->wait_for("Session s1 permanently deleted, with 1 memory(s) and 0 prompt(s)", 30s)) << t->last;
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(store.integer("SELECT COUNT(*) FROM observations"), 0);
}

// The Setup screen of an interface opened on a named store wires the agent to that store, as
// `setup` run with the same option does.
TEST_F(TuiTerminal, SetupWiresTheAgentToTheStoreTheInterfaceWasOpenedOn) {
  VELTO_NEEDS_TMUX();
  save("a memory", "text");
  auto t = open_pane(100, 40);
  t->keys({"S"});
  ASSERT_TRUE(t->wait_for(testing::english(settings::UiText::AgentsQuestion), 30s)) << t->last;
  t->keys({"j", "Space", "Enter"});
  ASSERT_TRUE(t->wait_for(testing::english(settings::UiText::HooksQuestion, {{"agents", "Claude Code"}}), 30s))
      << t->last;
  t->keys({"Enter"});
  ASSERT_TRUE(t->wait_for("restart them to pick it up", 30s)) << t->last;
  const fs::path home = work.path() / "home";
  const auto claude = nlohmann::json::parse(std::ifstream(home / ".claude.json"));
  EXPECT_EQ(claude["mcpServers"]["velto"]["args"],
            nlohmann::json::array({"mcp", "--tools=agent", "--data-dir", store.dir().string()}));
  std::ifstream hooks(home / ".claude/settings.json");
  const std::string text((std::istreambuf_iterator<char>(hooks)), {});
  EXPECT_NE(text.find(" hook session-start --data-dir \\\"" + store.dir().string() + "\\\""), std::string::npos)
      << text;
}

// q, the quit key every footer offers, keeps the memory language picked in Options, as Esc would,
// and ends the interface.
TEST_F(TuiTerminal, QuitFromOptionsKeepsThePickedLanguage) {
  VELTO_NEEDS_TMUX();
  save("a memory", "text");
  auto t = open_pane(100, 40);
  // Options is the fourth row of the Home menu; the memory language the third of its menu.
  t->keys({"j", "j", "j", "Enter"});
  ASSERT_TRUE(t->wait_for(testing::english(settings::UiText::ChangeQuestion), 30s)) << t->last;
  t->keys({"j", "j", "Enter"});
  ASSERT_TRUE(t->wait_for(testing::english(settings::UiText::MemoryLanguageQuestion), 30s)) << t->last;
  const auto cursor_row = [](const std::string& screen) {
    for (const std::string& row : rows_of(screen))
      if (row.find("\u25b8") != std::string::npos) return row;
    return std::string();
  };
  for (int i = 0; i < 20 && cursor_row(t->last).find("italiano") == std::string::npos; ++i) {
    const std::string before = cursor_row(t->last);
    t->keys({"j"});
    ASSERT_TRUE(t->wait_until([&](const std::string& screen) { return cursor_row(screen) != before; }, 30s)) << t->last;
  }
  ASSERT_NE(cursor_row(t->last).find("italiano"), std::string::npos) << t->last;
  t->keys({"Enter"});
  ASSERT_TRUE(t->wait_for(testing::english(settings::UiText::ChangeQuestion), 30s)) << t->last;
  t->keys({"q"});
  ASSERT_TRUE(t->wait_until([&](const std::string&) { return t->format("#{alternate_on}") == "0\n"; }, 30s)) << t->last;
  const fs::path file = store.dir() / "settings.json";
  ASSERT_TRUE(fs::exists(file)) << t->last;
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(file))["language"], "italiano");
}

// The command the cloud panel prints, run as printed with the server, the project and the
// token's variable filled in.
testing::VeltoRun follow_cloud_hint(const std::string& hint, const fs::path& home) {
  const std::string lead = "Configure with: velto ";
  const std::string end = ", and set VELTO_CLOUD_TOKEN in the environment";
  EXPECT_EQ(hint.rfind(lead, 0), 0u) << hint;
  EXPECT_TRUE(hint.ends_with(end)) << hint;
  if (hint.rfind(lead, 0) != 0 || !hint.ends_with(end)) return {};
  std::string command = hint.substr(lead.size(), hint.size() - lead.size() - end.size());
  command = util::replace_all(command, " --server URL ", " --server https://sync.example ");
  command = util::replace_all(command, " --project NAME ", " --project web ");
  testing::RunOptions options;
  options.env = {{"HOME", home.string()}, {"VELTO_CLOUD_TOKEN", "the-secret-token"}};
  return testing::run_program("/bin/sh",
                              {"-c", testing::shell_quoted(testing::velto_binary().string()) + " " + command}, options);
}

// What a followed hint must leave: a cloud.json beside the store that, with the token in the
// environment, is runnable for the project, the project enrolled in that store, no token written.
void expect_runnable(const testing::VeltoRun& run, const fs::path& database) {
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  EXPECT_EQ(report["path"], (database.parent_path() / "cloud.json").string());
  EXPECT_EQ(report["config"]["runnable"], true) << run.out;
  EXPECT_EQ(report["config"]["projects"], nlohmann::json::array({"web"})) << run.out;
  std::ifstream file(database.parent_path() / "cloud.json");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text.find("the-secret-token"), std::string::npos) << text;
  testing::RunOptions options;
  options.env = {{"VELTO_CLOUD_TOKEN", "the-secret-token"}};
  const auto status = testing::run_velto({"--database", database.string(), "cloud", "status"}, options);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"web\""), std::string::npos) << status.out;
}

// The cloud panel of an interface opened on a named store prints the command for that store, and
// that command, followed, makes replication runnable there.
TEST_F(TuiTerminal, TheCloudHintNamesTheStoreOpenedAndFollowedMakesItRunnable) {
  VELTO_NEEDS_TMUX();
  save("a memory", "text");
  auto t = open_pane(250, 30);
  t->keys({"c"});
  ASSERT_TRUE(t->wait_for("Configure with:", 30s)) << t->last;
  std::string hint;
  for (const std::string& row : rows_of(t->last))
    if (const std::size_t at = row.find("Configure with:"); at != std::string::npos) hint = row.substr(at);
  // The blanks and the border's bytes after the text.
  hint.erase(hint.find_last_not_of(" \u2502") + 1);
  EXPECT_NE(hint.find("velto --data-dir " + store.dir().string() + " cloud config set "), std::string::npos) << hint;
  t->keys({"q"});
  expect_runnable(follow_cloud_hint(hint, work.path() / "home"), store.dir() / "velto.db");
}

// The same for stores the shell must be careful with, and one not under a data directory's name.
TEST_F(TuiTerminal, TheCloudHintFollowedWorksForEveryStorePath) {
  for (const fs::path& relative : {fs::path("some one's store") / "velto.db", fs::path("plain") / "team.db"}) {
    const fs::path database = work.path() / relative;
    fs::create_directories(database.parent_path());
    const auto made = testing::run_velto({"--database", database.string(), "stats"});
    ASSERT_EQ(made.status, 0) << made.err;
    SCOPED_TRACE(database.string());
    expect_runnable(
        follow_cloud_hint(cloud_configure_hint(settings::Language::En, database.string()), work.path() / "home"),
        database);
  }
}

// At 80x24 the key map is taller than its panel: j and Down scroll it to its last line and no
// further, and the bottom border says which line is on top.
TEST_F(TuiTerminal, HelpScrollsToEverySectionAndStopsAtItsEnd) {
  VELTO_NEEDS_TMUX();
  save("a memory", "text");
  auto t = open_pane();
  t->keys({"?"});
  ASSERT_TRUE(t->wait_for(" 1 of 39 ", 30s)) << t->last;
  EXPECT_TRUE(row_holds(t->last, 4, "Navigation")) << t->last;
  EXPECT_EQ(t->last.find("General"), std::string::npos) << t->last;

  t->keys({"-N", "10", "j"});
  ASSERT_TRUE(t->wait_for(" 11 of 39 ", 30s)) << t->last;
  EXPECT_NE(t->last.find("Narrowing the lists"), std::string::npos) << t->last;
  EXPECT_NE(t->last.find("Views"), std::string::npos) << t->last;

  // Far past the end: the last line stays on the panel's last row, row 20 counted from 0.
  t->keys({"-N", "100", "Down"});
  ASSERT_TRUE(t->wait_for(" 23 of 39 ", 30s)) << t->last;
  EXPECT_NE(t->last.find("Actions"), std::string::npos) << t->last;
  EXPECT_NE(t->last.find("General"), std::string::npos) << t->last;
  EXPECT_TRUE(row_holds(t->last, 20, "quit (outside the search input)")) << t->last;
  // One key up shows one line more at once.
  t->keys({"k"});
  ASSERT_TRUE(t->wait_for(" 22 of 39 ", 30s)) << t->last;
  EXPECT_TRUE(row_holds(t->last, 20, "clear the search input")) << t->last;
}

// A 50 KB memory: scrolling down stops with its last line on the panel's last row, so the
// first key up shows text again; scrolling up stops at its first line.
TEST_F(TuiTerminal, DetailScrollingStopsAtTheEndAndTheStart) {
  VELTO_NEEDS_TMUX();
  std::string content;
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    content += "line " + std::string(4 - n.size(), '0') + n + " " + std::string(39, '.') + "\n";
  }
  content.pop_back();
  ASSERT_GE(content.size(), 49'000u);
  save("big", content);
  auto t = open_pane();
  t->keys({"g", "Enter"});
  ASSERT_TRUE(t->wait_for(" Content ", 30s)) << t->last;
  // Metadata on rows 3 to 10, the content panel's text on rows 12 to 20.
  EXPECT_TRUE(row_holds(t->last, 12, "line 0000")) << t->last;

  // R puts a line in the status bar once every j before it has been handled.
  t->keys({"-N", "1200", "j"});
  t->keys({"R"});
  ASSERT_TRUE(t->wait_for("Data refreshed", 60s)) << t->last;
  EXPECT_TRUE(row_holds(t->last, 20, "line 0999")) << t->last;
  EXPECT_TRUE(row_holds(t->last, 12, "line 0991")) << t->last;
  t->keys({"k"});
  ASSERT_TRUE(t->wait_until([](const std::string& s) { return row_holds(s, 20, "line 0998"); }, 30s)) << t->last;

  t->keys({"-N", "1200", "k"});
  ASSERT_TRUE(t->wait_until([](const std::string& s) { return row_holds(s, 12, "line 0000"); }, 60s)) << t->last;
  t->keys({"j"});
  ASSERT_TRUE(t->wait_until([](const std::string& s) { return row_holds(s, 12, "line 0001"); }, 30s)) << t->last;
}

// Ids of any width keep the columns after them apart and in line, in the lists and the timeline.
TEST_F(TuiTerminal, WideIdsKeepTheirColumnsApart) {
  VELTO_NEEDS_TMUX();
  const std::int64_t small = save("small id", "text");
  store.exec("UPDATE sqlite_sequence SET seq = 12599 WHERE name = 'observations'");
  const std::int64_t wide = save("wide id", "text");
  ASSERT_EQ(wide, 12600);
  auto t = open_pane();
  t->keys({"g"});
  ASSERT_TRUE(t->wait_for("wide id", 30s)) << t->last;
  const std::string small_mark = "#" + std::to_string(small) + " ";
  EXPECT_NE(t->last.find("#12600 bugfix"), std::string::npos) << t->last;
  EXPECT_EQ(column_of(t->last, "#12600", "bugfix"), column_of(t->last, small_mark, "bugfix")) << t->last;

  t->keys({"Enter", "t"});
  ASSERT_TRUE(t->wait_for("FOCUS", 30s)) << t->last;
  EXPECT_NE(t->last.find("#12600 bugfix"), std::string::npos) << t->last;
  EXPECT_EQ(column_of(t->last, "#12600", "bugfix"), column_of(t->last, small_mark, "bugfix")) << t->last;
}

}  // namespace velto::tui::terminal_test

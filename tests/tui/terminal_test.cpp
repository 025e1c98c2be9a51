// The real `velto tui` at the standard terminal size, 80x24, in a tmux pane of its own: what it
// says it did is what the store holds, and every screen can show all it has.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"
#include "support/tui_store.hpp"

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

// A soft deletion of a session takes its memories and prompts and keeps the session, and says
// so; the permanent one takes the session too, as its line says.
TEST_F(TuiTerminal, DeletingASessionSaysWhatWent) {
  VELTO_NEEDS_TMUX();
  const std::int64_t id = save("the one memory", "text");
  auto t = open_pane();
  const auto sessions = [&] { return store.integer("SELECT COUNT(*) FROM sessions WHERE id = 's1'"); };

  t->keys({"s"});
  ASSERT_TRUE(t->wait_for("j/k session", 30s)) << t->last;
  t->keys({"d"});
  ASSERT_TRUE(t->wait_for("Delete session s1?", 30s)) << t->last;
  t->keys({"y"});
  ASSERT_TRUE(t->wait_for("Session s1 kept; 1 memory(s) and 0 prompt(s) deleted (D removes the session)", 30s))
      << t->last;
  EXPECT_EQ(t->last.find("Session s1 deleted"), std::string::npos) << t->last;
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(store.integer("SELECT deleted_at IS NOT NULL FROM observations WHERE id = ?1", {id}), 1);

  t->keys({"D"});
  ASSERT_TRUE(t->wait_for("This cannot be undone.", 30s)) << t->last;
  t->keys({"y"});
  ASSERT_TRUE(t->wait_for("Session s1 permanently deleted, with 1 memory(s) and 0 prompt(s)", 30s)) << t->last;
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(store.integer("SELECT COUNT(*) FROM observations"), 0);
}

}  // namespace velto::tui::terminal_test

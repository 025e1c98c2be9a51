// `velto setup` without an agent: the wizard in a real terminal, and what it does without one.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "doctor/counts.hpp"
#include "search/store_open.hpp"
#include "setup/agents.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/model_fixture.hpp"
#include "support/screen_text.hpp"
#include "support/tmux.hpp"
#include "support/ulvrax_fixture.hpp"

namespace velto::testing {
namespace commands_setup_wizard_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kRestored = "modes: isig icanon echo";

class SetupWizard : public ::testing::Test {
 protected:
  // velto setup in the sandbox's home, then its exit status and the terminal's line modes as the
  // shell sees them afterwards; the pane stays open to be read. The shell that runs velto
  // leaves its pid in a file first, for tests that signal it. Unless asked to leave it missing,
  // the test model stands in VELTO_MODEL_DIR, so the model step after the wizard says nothing.
  // `after` follows the setup command's own words on the shell's line.
  std::string command(bool model_installed = true, const std::string& after = "") const {
    std::string velto = "sh -c 'echo $$ > " + (sandbox.root() / "pid").string() + "; exec \"$0\" \"$@\"' " +
                        shell_quoted(velto_binary().string()) + " --data-dir " + shell_quoted(sandbox.data().string()) +
                        " setup" + after;
    return "cd " + shell_quoted(sandbox.work().string()) +
           " && env -u XDG_CONFIG_HOME -u APPDATA -u CLAUDE_CONFIG_DIR -u DSH_HOME -u PI_CODING_AGENT_DIR -u NO_COLOR "
           "HOME=" +
           shell_quoted(sandbox.home().string()) + " VELTO_SYSTEM_LANGUAGE=English " +
           (model_installed ? "VELTO_MODEL_DIR=" + shell_quoted(fixture_model_dir().string()) + " " : std::string()) +
           velto +
           "; echo \"status=$?\"; echo \"modes: $(stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(isig|icanon|echo)$' | "
           "tr '\\n' ' ')\"; exec sleep 600";
  }
  std::int64_t memories() {
    store::StoreOptions options;
    options.database_path = sandbox.database();
    auto store = search::open_store(options);
    EXPECT_TRUE(store);
    if (!store) return -1;
    auto counts = doctor::store_counts(*store);
    return counts ? counts->observations : -1;
  }
  CliSandbox sandbox;
};

TEST_F(SetupWizard, AWholeRunInATerminalAdoptsConfiguresAndRestoresTheTerminal) {
  build_ulvrax_database(sandbox.home() / ".ulvrax/ulvrax.db");
  {
    TmuxSession tmux(command(false), 100, 40);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.wait_for(english(settings::UiText::AdoptQuestion))) << tmux.last;
    EXPECT_NE(tmux.last.find("6 memories, 2 sessions, 1 prompts, 1 relations"), std::string::npos) << tmux.last;
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for(english(settings::UiText::AgentsQuestion))) << tmux.last;
    // Ctrl-C is an ordinary key here: the wizard stays.
    tmux.keys({"C-c", "Down", "Space", "Down", "Down", "Down", "Down", "Down", "Space"});
    ASSERT_TRUE(tmux.wait_for("\u25b8 [\u2713] Cursor \u2014 will be installed")) << tmux.last;
    EXPECT_NE(tmux.last.find("  [\u2713] Claude Code \u2014 will be installed"), std::string::npos) << tmux.last;
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for(english(settings::UiText::HooksQuestion, {{"agents", "Claude Code"}}))) << tmux.last;
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("status=")) << tmux.last;
    ASSERT_TRUE(tmux.wait_for(kRestored)) << tmux.last;
    // The model step follows the wizard; this build names no address, so it downloads nothing and
    // says only that.
    for (std::string_view line : {"Zubel kept 6 memories.", "Zubel will be listening in Claude Code.",
                                  "Zubel is available in Cursor.", "  restart them to pick it up",
                                  "velto setup: the semantic model is not installed, so search works by", "status=0"})
      EXPECT_NE(tmux.last.find(line), std::string::npos) << line << "\n" << tmux.last;
    EXPECT_EQ(tmux.last.find("installing the semantic search model"), std::string::npos) << tmux.last;
    // Redrawn in place: one title on the screen, however many steps were drawn.
    EXPECT_EQ(tmux.last.find("V E L T O"), tmux.last.rfind("V E L T O")) << tmux.last;
  }
  EXPECT_EQ(memories(), 6);
  // The wizard was pointed at the sandbox's store, and so are the agents it configured.
  const auto claude = ordered_json::parse(read_file(sandbox.home() / ".claude.json"));
  EXPECT_EQ(claude["mcpServers"]["velto"]["args"],
            ordered_json::array({"mcp", "--tools=agent", "--data-dir", sandbox.data().string()}));
  EXPECT_NE(read_file(sandbox.home() / ".claude/settings.json")
                .find(" hook session-start --data-dir \\\"" + sandbox.data().string() + "\\\""),
            std::string::npos);
  EXPECT_TRUE(ordered_json::parse(read_file(sandbox.home() / ".cursor/mcp.json"))["mcpServers"].contains("velto"));
  EXPECT_EQ(ordered_json::parse(read_file(sandbox.data() / "settings.json"))["voice"], "reminders");

  // Again, with the memories now here: no adoption question but a notice above the wizard, and
  // the agents start ticked. Keeping everything changes nothing.
  const std::string claude_before = read_file(sandbox.home() / ".claude/settings.json");
  {
    TmuxSession tmux(command(), 100, 40);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.wait_for(english(settings::UiText::AgentsQuestion))) << tmux.last;
    EXPECT_NE(tmux.last.find("holding 6 memories.\nVelto already holds 6, so adopting is not offered below"),
              std::string::npos)
        << tmux.last;
    EXPECT_NE(tmux.last.find("\u25b8 [ ] OpenCode\n  [\u2713] Claude Code\n"), std::string::npos) << tmux.last;
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for(english(settings::UiText::HooksQuestion, {{"agents", "Claude Code"}}))) << tmux.last;
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for(kRestored)) << tmux.last;
    EXPECT_NE(tmux.last.find("Zubel has nothing to do.\nstatus=0"), std::string::npos) << tmux.last;
  }
  EXPECT_EQ(read_file(sandbox.home() / ".claude/settings.json"), claude_before);
}

TEST_F(SetupWizard, QuitAndAnInterruptBothLeaveTheTerminalAsItWas) {
  {
    TmuxSession tmux(command(), 80, 24);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.wait_for("esc quit")) << tmux.last;
    tmux.keys({"Space", "Escape"});
    ASSERT_TRUE(tmux.wait_for(kRestored)) << tmux.last;
    EXPECT_NE(tmux.last.find("  Nothing was changed.\n\nstatus=0"), std::string::npos) << tmux.last;
  }
  EXPECT_FALSE(fs::exists(sandbox.home() / ".config/opencode"));
  {
    TmuxSession tmux(command(), 80, 24);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.wait_for("esc quit")) << tmux.last;
    const int pid = std::stoi(read_file(sandbox.root() / "pid"));
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(tmux.wait_for(kRestored)) << tmux.last;
    EXPECT_NE(tmux.last.find("status=130"), std::string::npos) << tmux.last;
  }
  EXPECT_FALSE(fs::exists(sandbox.data() / "settings.json"));
}

TEST_F(SetupWizard, AFailedStepIsReportedAndEndsTheRunWithStatusOne) {
  fs::create_directories(sandbox.home() / ".cursor");
  std::ofstream(sandbox.home() / ".cursor/mcp.json") << "{\"mcpServers\": ";
  TmuxSession tmux(command(), 100, 30);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for("esc quit")) << tmux.last;
  // OpenCode ticked, then up past the top, which wraps round, to Cursor: as many rows up as the
  // table has agents from Cursor on.
  std::size_t cursor = 0;
  while (setup::AGENT_TABLE[cursor].id != "cursor") ++cursor;
  std::vector<std::string> keys{"Space"};
  keys.insert(keys.end(), setup::AGENT_TABLE.size() - cursor, "Up");
  keys.insert(keys.end(), {"Space", "Enter"});
  tmux.keys(keys);
  ASSERT_TRUE(tmux.wait_for(kRestored)) << tmux.last;
  // The failing step's own message, without the parser's words beneath it.
  EXPECT_NE(
      tmux.last.find("  could not configure Cursor: parse " + (sandbox.home() / ".cursor/mcp.json").string() + "\n"),
      std::string::npos)
      << tmux.last;
  EXPECT_NE(tmux.last.find("Zubel is available in OpenCode."), std::string::npos) << tmux.last;
  EXPECT_NE(tmux.last.find("status=1"), std::string::npos) << tmux.last;
}

// --interactive asks only that the keys come from a terminal; the screens go where the output
// goes, drawn at full length since a file has no height.
TEST_F(SetupWizard, InteractiveRunsTheWizardWithTheOutputRedirected) {
  const auto screens = sandbox.root() / "screens.txt";
  TmuxSession tmux(command(true, " --interactive > " + shell_quoted(screens.string())), 80, 24);
  ASSERT_TRUE(tmux.started());
  testing::eventually([&] { return read_file(screens).find("esc quit") != std::string::npos; }, testing::kHangGuard,
                      std::chrono::milliseconds(100));
  const std::string first = read_file(screens);
  ASSERT_NE(first.find(english(settings::UiText::AgentsQuestion)), std::string::npos) << first << tmux.screen();
  EXPECT_NE(first.find("  [ ] Command Code"), std::string::npos) << first;
  tmux.keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for(kRestored)) << tmux.last;
  EXPECT_NE(tmux.last.find("status=0"), std::string::npos) << tmux.last;
  EXPECT_NE(read_file(screens).find("  Nothing was changed."), std::string::npos) << read_file(screens);
}

// Without a terminal and without --interactive, the listing carries the adoption offer while
// adopting could still work.
TEST_F(SetupWizard, TheListingOffersAdoptionOnlyIntoAnEmptyStore) {
  auto listing = [&] {
    auto run = sandbox.run({"setup"});
    EXPECT_EQ(run.status, 0) << run.err;
    return report_of(run)["ulvrax"];
  };
  EXPECT_TRUE(listing().is_null());
  build_ulvrax_database(sandbox.home() / ".ulvrax/ulvrax.db", {.only_relations = true});
  EXPECT_TRUE(listing().is_null());
  fs::remove(sandbox.home() / ".ulvrax/ulvrax.db");
  build_ulvrax_database(sandbox.home() / ".ulvrax/ulvrax.db");
  // No store yet: it is offered.
  const auto offer = listing();
  EXPECT_EQ(offer.dump(), ordered_json({{"detected", true},
                                        {"database", (sandbox.home() / ".ulvrax/ulvrax.db").string()},
                                        {"observations", 6},
                                        {"sessions", 2},
                                        {"prompts", 1},
                                        {"relations", 1},
                                        {"adopt_with", "velto import --from-ulvrax"},
                                        {"preview_with", "velto import --from-ulvrax --dry-run"}})
                              .dump());
  EXPECT_EQ(sandbox.run({"save", "t", "c"}).status, 0);
  EXPECT_TRUE(listing().is_null());
}

}  // namespace commands_setup_wizard_test
}  // namespace velto::testing

#include "setup/wizard/terminal.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "settings/voice.hpp"
#include "setup/agents.hpp"
#include "support/pty.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"
#include "term/ansi.hpp"

namespace velto::setup::wizard {
namespace terminal_test {

namespace fs = std::filesystem;
using K = WizardLineKind;
using term::Key;
using term::KeyCode;

Key ch(char32_t c, std::uint8_t modifiers = term::NoModifier) { return Key{KeyCode::Char, c, 0, modifiers}; }
Key code(KeyCode c) { return Key{c, 0, 0, term::NoModifier}; }

WizardState agents_step() {
  WizardModel model;
  model.database_path = "/tmp/none/velto.db";
  model.agents = {{"opencode", "OpenCode", false, false}, {"claude-code", "Claude Code", true, false}};
  return new_wizard_state(std::move(model), {}, std::nullopt);
}

TEST(SetupWizardTerminal, KeysActByTheirCodeAlone) {
  auto st = agents_step();
  // Moving wraps both ways, by arrows and by j/k.
  for (const Key& key : {code(KeyCode::Down), ch(U'j'), code(KeyCode::Up), ch(U'k')}) EXPECT_TRUE(wizard_key(st, key));
  EXPECT_EQ(st.cursor, 0u);
  // Ctrl-C is a plain key that does nothing, like every key without a meaning here.
  for (const Key& key : {ch(U'c', term::Control), ch(U'x'), code(KeyCode::Tab), code(KeyCode::F)})
    EXPECT_FALSE(wizard_key(st, key));
  // Modifiers do not matter: Alt-Space still ticks.
  EXPECT_TRUE(wizard_key(st, ch(U' ', term::Alt)));
  EXPECT_EQ(st.selected, std::vector<std::size_t>{0});
  EXPECT_TRUE(wizard_key(st, code(KeyCode::Enter)));
  EXPECT_EQ(st.step, WizardStep::Done);

  for (const Key& quit : {code(KeyCode::Esc), ch(U'q')}) {
    auto s = agents_step();
    EXPECT_TRUE(wizard_key(s, quit));
    EXPECT_EQ(s.step, WizardStep::Cancelled);
    // The preferences go back a step instead.
    s = agents_step();
    s.preferences_only = true;
    s.step = WizardStep::Voice;
    EXPECT_TRUE(wizard_key(s, quit));
    EXPECT_EQ(s.step, WizardStep::ChangeMenu);
  }
  auto back = agents_step();
  EXPECT_TRUE(wizard_key(back, code(KeyCode::Backspace)));
  EXPECT_EQ(back.step, WizardStep::Cancelled);
}

TEST(SetupWizardTerminal, FrameGoesBackOverEveryRowAndPrintsNoControls) {
  namespace ansi = term::ansi;
  const std::vector<WizardLine> lines = {{"V E L T O", K::Title},
                                         {"\u25b8 \x1b]52;c;x\x07", K::Highlighted},
                                         {std::string(25, 'n'), K::Note},
                                         {"q", K::Question},
                                         {"c", K::Choice},
                                         {"h", K::Hint}};
  std::size_t rows = 0;
  const std::string frame = wizard_frame(lines, 4, 10, rows);
  const std::string grey = ansi::fg_256(8);
  const std::string end = std::string(ansi::kReset) + "\r\n";
  const std::string clear(ansi::kClearLine);
  EXPECT_EQ(frame, "\x1b[4A" + clear + ansi::fg_rgb(148, 226, 213) + "\x1b[1mV E L T O" + end + clear +
                       ansi::fg_256(14) + "\x1b[1m\u25b8 \uFFFD]52;c;x\uFFFD" + end + clear + grey +
                       std::string(25, 'n') + end + clear + "\x1b[1mq" + end + clear + "c" + end + clear + grey + "h" +
                       end + "\x1b[J");
  // At 10 columns the 11-column choice takes two rows and the 25-column note three.
  EXPECT_EQ(rows, 9u);
  // Unknown width: one row a line; nothing printed before: no cursor movement.
  EXPECT_TRUE(wizard_frame(lines, 0, 0, rows).starts_with(clear));
  EXPECT_EQ(rows, 6u);
  EXPECT_EQ(wizard_frame({}, 3, 80, rows), "\x1b[3A\x1b[J");
  EXPECT_EQ(rows, 0u);
}

// The wizard on a pseudo-terminal in a thread of its own; the test types and reads the screen.
class WizardOnPty {
 public:
  WizardOnPty(WizardModel model, std::uint16_t columns, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = rows;
    ::ioctl(pty_.slave, TIOCSWINSZ, &ws);
    runner_ = std::thread([this, m = std::move(model)]() mutable {
      result_ = run_setup_wizard(std::move(m), pty_.slave, pty_.slave);
      finished_ = true;
    });
  }
  ~WizardOnPty() { finish(); }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(pty_.master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Reads until the output since the last take holds `Text`, for at most 10 s.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      seen_ += pty_.drain();
    }
    return true;
  }
  std::string take() {
    seen_ += pty_.drain();
    return std::exchange(seen_, {});
  }
  // Waits at most the hang guard for the wizard to end; a wizard still waiting for keys then
  // loses its console, which ends it with an error.
  std::expected<ApplyOutcome, std::string> finish() {
    if (!runner_.joinable()) return result_;
    testing::eventually(
        [&] {
          seen_ += pty_.drain();
          return finished_.load();
        },
        testing::kHangGuard, std::chrono::milliseconds(10));
    if (!finished_) {
      ADD_FAILURE() << "the wizard did not end";
      ::close(pty_.master);
      pty_.master = -1;
    }
    runner_.join();
    seen_ += pty_.drain();
    return result_;
  }
  bool cooked() const {
    const termios t = pty_.mode();
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  }

 private:
  testing::Pty pty_;
  std::thread runner_;
  std::atomic<bool> finished_{false};
  std::expected<ApplyOutcome, std::string> result_ = std::unexpected(std::string("not run"));
  std::string seen_;
};

class WizardRun : public ::testing::Test {
 protected:
  WizardModel model() {
    return build_wizard_model((dir_.path() / "data" / "velto.db").string(), false, std::nullopt, {});
  }
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "data");
  }
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(WizardRun, RedrawsInPlaceOnlyOnAChangeThenCarriesTheAnswersOut) {
  WizardOnPty wizard(model(), 100, 40);
  ASSERT_TRUE(wizard.wait_for("esc quit"));
  const std::string first = wizard.take();
  EXPECT_EQ(first.find("\x1b[2K\x1b[38;2;148;226;213m\x1b[1mV E L T O"), 0u) << first;
  wizard.type("j");
  ASSERT_TRUE(wizard.wait_for("esc quit"));
  const std::string second = wizard.take();
  // The redraw climbs back over the whole first screen: title, blank, question, blank, one line
  // per agent, blank, hint.
  const std::size_t drawn = 4 + AGENT_TABLE.size() + 2;
  EXPECT_TRUE(second.starts_with("\x1b[" + std::to_string(drawn) + "A\x1b[2K")) << second;
  EXPECT_NE(second.find("\u25b8 [ ] Claude Code"), std::string::npos);
  // Keys that change nothing draw nothing.
  wizard.type("x\x03");
  EXPECT_EQ(wizard.take(), "");
  // OpenCode ticked has no hooks to ask about: Enter goes straight to Done and applies.
  wizard.type("k \r");
  auto result = wizard.finish();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->failed);
  const std::string last = wizard.take();
  EXPECT_NE(last.find(settings::voice_reading_notes(settings::Language::En)), std::string::npos) << last;
  EXPECT_NE(last.find("\r\n  " + settings::voice_agent_ready(settings::Language::En, "OpenCode", false) + "\r\n"),
            std::string::npos)
      << last;
  EXPECT_TRUE(last.ends_with("  restart them to pick it up\r\n")) << last;
  EXPECT_TRUE(wizard.cooked());
  EXPECT_TRUE(fs::exists(dir_.path() / "home/.config/opencode/opencode.json"));
}

TEST_F(WizardRun, BackspaceOnTheFirstScreenChangesNothingAtAnyHeight) {
  for (std::uint16_t rows : {40, 1}) {
    SCOPED_TRACE(rows);
    WizardOnPty wizard(model(), 80, rows);
    // One row leaves no room: nothing is drawn, yet keys still work.
    if (rows == 1) {
      ASSERT_TRUE(wizard.wait_for("\x1b[J"));
      EXPECT_EQ(wizard.take(), "\x1b[J");
    } else {
      ASSERT_TRUE(wizard.wait_for("esc quit"));
    }
    wizard.type("\x7f");
    auto result = wizard.finish();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->failed);
    const std::string last = wizard.take();
    if (rows == 1)
      EXPECT_EQ(last, "\x1b[J\r\n");
    else
      EXPECT_NE(last.find("  Nothing was changed."), std::string::npos) << last;
    EXPECT_TRUE(wizard.cooked());
    EXPECT_FALSE(fs::exists(dir_.path() / "data/settings.json"));
  }
}

TEST_F(WizardRun, ANonTerminalIsRefusedBeforeAnythingIsWritten) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto result = run_setup_wizard(model(), p[0], p[1]);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(result);
  EXPECT_FALSE(fs::exists(dir_.path() / "data/settings.json"));
}

}  // namespace terminal_test
}  // namespace velto::setup::wizard

#include "tui/wizard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "settings/placeholder.hpp"
#include "settings/ui_texts.hpp"
#include "settings/voice.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/screen_text.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"
#include "tui/draw.hpp"
#include "tui/run.hpp"
#include "util/text.hpp"

namespace velto::tui {
namespace wizard_test {

namespace fs = std::filesystem;
using settings::Language;
using setup::wizard::WizardStep;

using testing::read_file;

class TuiWizard : public ::testing::Test {
 protected:
  TuiApp prepared() {
    auto app = prepare_tui(store.store());
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return std::move(*app);
  }
  fs::path settings_file() { return store.dir() / "settings.json"; }
  // Keys by their character, or Enter for '\r', Esc for '\x1b' and the arrows for 'v' and '^'.
  static TuiAction press(TuiApp& app, std::string_view keys) {
    TuiAction last;
    for (char k : keys) {
      last = handle_tui_key(app, k == '\r'     ? code_key(KeyCode::Enter)
                                 : k == '\x1b' ? code_key(KeyCode::Esc)
                                 : k == 'v'    ? code_key(KeyCode::Down)
                                 : k == '^'    ? code_key(KeyCode::Up)
                                               : char_key(static_cast<char32_t>(k)));
    }
    return last;
  }

  testing::TempDir home_dir;
  testing::ScopedEnv home{"HOME", home_dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv system_language{"VELTO_SYSTEM_LANGUAGE", "English"};
  testing::TempStore store;
};

TEST_F(TuiWizard, SetupIsDrawnInItsPanelAndEscCancelsIt) {
  TuiApp app = prepared();
  press(app, "S");
  ASSERT_TRUE(app.wizard);
  EXPECT_EQ(app.screen, TuiScreen::Setup);
  EXPECT_EQ(app.wizard->step, WizardStep::Agents);
  Frame frame{CellBuffer(80, 24), std::nullopt};
  draw_tui(frame, app);
  // One row under the panel's top border, two columns in from its left border.
  EXPECT_EQ(frame.buffer.row_text(5).rfind("│  V E L T O", 0), 0u) << frame.buffer.row_text(5);
  EXPECT_EQ(frame.buffer.row_text(7).rfind("│  " + testing::english(settings::UiText::AgentsQuestion), 0), 0u);
  EXPECT_EQ(frame.buffer.row_text(9).rfind("│  \u25b8 [ ] OpenCode", 0), 0u);

  EXPECT_EQ(press(app, " \x1b"), TuiAction::of(TuiAction::Kind::RefreshKeepingStatus));
  EXPECT_EQ(app.screen, TuiScreen::Home);
  EXPECT_FALSE(app.wizard);
  EXPECT_EQ(app.status, std::optional<std::string>("Setup cancelled. Nothing was changed."));
  EXPECT_FALSE(app.status_is_error);
  EXPECT_FALSE(fs::exists(home_dir.path() / ".config/opencode"));
  EXPECT_FALSE(fs::exists(settings_file()));

  // q ends the whole interface from inside the wizard, applying nothing.
  press(app, "S ");
  EXPECT_EQ(press(app, "q"), TuiAction::of(TuiAction::Kind::Quit));
  EXPECT_FALSE(fs::exists(settings_file()));
}

// The live memories of each stem language only the wizard shows: they are read when a Setup or
// Options screen opens, as the store holds them then, and not with every refresh.
TEST_F(TuiWizard, TheStemLanguagesAreReadWhenAWizardOpens) {
  store.exec("INSERT INTO sessions (id, project, directory) VALUES ('s1', 'web', '/w')");
  store.exec(
      "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'decision', 'the cache of the "
      "build', 'the tests that the team runs for the release')");
  TuiApp app = prepared();
  EXPECT_FALSE(app.stem_language_counts);
  store.exec(
      "INSERT INTO observations (session_id, type, title, content) VALUES ('s1', 'decision', 'the lock of the "
      "store', 'the writes that the server holds for the client')");
  open_screen(app, TuiScreen::Options);
  ASSERT_TRUE(app.wizard);
  ASSERT_TRUE(app.wizard->memory_languages);
  EXPECT_EQ(*app.wizard->memory_languages, (std::vector<std::pair<std::string, std::int64_t>>{{"en", 2}}));
}

TEST_F(TuiWizard, SetupAppliesTheAnswersAndReportsThemInTheStatusLine) {
  TuiApp app = prepared();
  press(app, "S");
  EXPECT_EQ(press(app, " \r"), TuiAction::of(TuiAction::Kind::RefreshKeepingStatus));
  EXPECT_EQ(app.screen, TuiScreen::Home);
  EXPECT_EQ(app.status,
            settings::voice_agent_ready(Language::En, "OpenCode", false) + "      restart them to pick it up");
  EXPECT_TRUE(fs::exists(home_dir.path() / ".config/opencode/opencode.json"));
  EXPECT_TRUE(fs::exists(settings_file()));
}

TEST_F(TuiWizard, OptionsChangeTheLanguageAtOnceAndSaveOnLeaving) {
  TuiApp app = prepared();
  open_screen(app, TuiScreen::Options);
  ASSERT_TRUE(app.wizard);
  EXPECT_EQ(app.wizard->step, WizardStep::ChangeMenu);
  EXPECT_TRUE(app.wizard->preferences_only);
  // Velto's language: Deutsch is the fifth; Enter chooses it and returns to the menu.
  press(app, "\rvvvv\r");
  EXPECT_EQ(app.wizard->step, WizardStep::ChangeMenu);
  EXPECT_EQ(app.language, Language::De);
  EXPECT_EQ(app.voice_language, Language::De);
  // Esc inside a question goes back to the menu, on that question's row, choosing nothing.
  press(app, "v\rv\x1b");
  EXPECT_EQ(app.wizard->step, WizardStep::ChangeMenu);
  EXPECT_EQ(app.wizard->cursor, 1u);
  EXPECT_FALSE(app.wizard->voice_language);
  // Esc on the menu saves and leaves.
  EXPECT_EQ(press(app, "\x1b"), TuiAction::of(TuiAction::Kind::RefreshKeepingStatus));
  EXPECT_FALSE(app.wizard);
  EXPECT_EQ(app.status,
            std::optional<std::string>(settings::ui_text(Language::De, settings::UiText::PreferencesSaved)));
  EXPECT_EQ(app.language, Language::De);
  EXPECT_EQ(nlohmann::json::parse(read_file(settings_file()))["interface"], "Deutsch");
}

// q is the quit key every footer offers: on Options it keeps what was picked, as Esc does, from
// the change menu or from inside a question, and then ends the interface.
TEST_F(TuiWizard, QuitFromOptionsSavesThePicksFirst) {
  struct Case {
    std::string name;
    std::string after_pick;  // keys between choosing italiano and q
  };
  for (const Case& c : std::vector<Case>{{"on the change menu", ""}, {"inside another question", "v\r"}}) {
    fs::remove(settings_file());
    TuiApp app = prepared();
    open_screen(app, TuiScreen::Options);
    ASSERT_TRUE(app.wizard);
    const auto& choices = app.wizard->language_choices;
    const auto italiano = std::find(choices.begin(), choices.end(), std::optional<std::string>("italiano"));
    ASSERT_NE(italiano, choices.end());
    // The memory language is the menu's third row; Enter on a choice picks it and returns.
    press(app, "vv\r");
    ASSERT_EQ(app.wizard->step, WizardStep::MemoryLanguage);
    press(app, std::string(static_cast<std::size_t>(italiano - choices.begin()) - app.wizard->cursor, 'v') + "\r");
    ASSERT_EQ(app.wizard->memory_language, std::optional<std::string>("italiano")) << c.name;
    press(app, c.after_pick);
    EXPECT_EQ(press(app, "q"), TuiAction::of(TuiAction::Kind::Quit)) << c.name;
    EXPECT_FALSE(app.wizard) << c.name;
    ASSERT_TRUE(fs::exists(settings_file())) << c.name;
    EXPECT_EQ(nlohmann::json::parse(read_file(settings_file()))["language"], "italiano") << c.name;
  }
}

// A pick that cannot be saved is not dropped unseen behind q: the interface stays, on the screen
// before Options, saying why, and the file is left as it was.
TEST_F(TuiWizard, QuitFromOptionsStaysWhenThePicksCannotBeSaved) {
  std::ofstream(settings_file()) << "{\"interface\": \"Deutsch\", ";
  TuiApp app = prepared();
  open_screen(app, TuiScreen::Options);
  press(app, "\rvvv\r");  // français
  EXPECT_EQ(press(app, "q"), TuiAction::of(TuiAction::Kind::RefreshKeepingStatus));
  EXPECT_FALSE(app.wizard);
  EXPECT_EQ(app.screen, TuiScreen::Home);
  ASSERT_TRUE(app.status);
  EXPECT_TRUE(app.status->starts_with(util::trim(settings::fill_placeholder_error(
      settings::ui_text(Language::Fr, settings::UiText::CouldNotSavePreferences), ""))))
      << *app.status;
  EXPECT_EQ(read_file(settings_file()), "{\"interface\": \"Deutsch\", ");
  // Nothing is pending any more: q now quits.
  EXPECT_EQ(press(app, "q"), TuiAction::of(TuiAction::Kind::Quit));
}

TEST_F(TuiWizard, ASettingsFileThatCannotBeKeptStaysAndTheLanguagesFollowIt) {
  std::ofstream(settings_file()) << "{\"interface\": \"Deutsch\", ";
  TuiApp app = prepared();
  open_screen(app, TuiScreen::Options);
  press(app, "\rvvv\r");  // français
  EXPECT_EQ(app.language, Language::Fr);
  press(app, "\x1b");
  ASSERT_TRUE(app.status);
  EXPECT_TRUE(app.status->starts_with(util::trim(settings::fill_placeholder_error(
      settings::ui_text(Language::Fr, settings::UiText::CouldNotSavePreferences), ""))))
      << *app.status;
  EXPECT_FALSE(app.status_is_error);
  // The file names nothing readable, so the screens are back in the system's language.
  EXPECT_EQ(app.language, Language::En);
  EXPECT_EQ(read_file(settings_file()), "{\"interface\": \"Deutsch\", ");
}

}  // namespace wizard_test
}  // namespace velto::tui

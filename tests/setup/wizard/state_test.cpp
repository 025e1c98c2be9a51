#include "setup/wizard/state.hpp"

#include <gtest/gtest.h>

namespace velto::setup::wizard {
namespace state_test {

using settings::Language;

// Three agents: only the middle one is hook-capable.
WizardModel small_model(bool with_ulvrax, bool second_configured = false) {
  WizardModel model;
  model.database_path = "/tmp/none/velto.db";
  model.agents = {{"opencode", "OpenCode", false, false},
                  {"claude-code", "Claude Code", true, second_configured},
                  {"cursor", "Cursor", false, false}};
  if (with_ulvrax) {
    transfer::UlvraxSummary summary;
    summary.database = "/home/u/.ulvrax/ulvrax.db";
    summary.observations = 3;
    model.ulvrax = summary;
  }
  return model;
}

WizardState state_of(WizardModel model, settings::Settings s = {}, std::optional<std::string> detected = {}) {
  return new_wizard_state(std::move(model), s, detected);
}

TEST(SetupWizardState, StartValues) {
  auto plain = state_of(small_model(false, true));
  EXPECT_EQ(plain.step, WizardStep::Agents);
  EXPECT_EQ(plain.selected, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(plain.adopt);
  EXPECT_TRUE(plain.hooks);
  EXPECT_EQ(plain.interface, Language::En);
  ASSERT_FALSE(plain.language_choices.empty());
  EXPECT_FALSE(plain.language_choices[0]);
  EXPECT_EQ(plain.language_choices.size(), 14u);

  settings::Settings s;
  s.language = "klingon";
  s.voice = settings::Voice::Quiet;
  s.voice_language = Language::De;
  auto with = state_of(small_model(true), s, std::string("français"));
  EXPECT_EQ(with.step, WizardStep::Adopt);
  EXPECT_EQ(with.interface, Language::Fr);  // from the system language
  EXPECT_FALSE(with.interface_setting);
  EXPECT_EQ(with.language_choices[1], std::optional<std::string>("français"));
  EXPECT_EQ(with.language_choices.back(), std::optional<std::string>("klingon"));
  EXPECT_EQ(with.memory_language, std::optional<std::string>("klingon"));
  EXPECT_EQ(with.voice, settings::Voice::Quiet);

  s.interface = Language::Sv;
  EXPECT_EQ(state_of(small_model(false), s, std::string("français")).interface, Language::Sv);
  // A detected name that parses to nothing falls back to English.
  EXPECT_EQ(state_of(small_model(false), {}, std::string("klingon")).interface, Language::En);
}

TEST(SetupWizardState, SetupFlowWithAdoptionAndHooks) {
  auto st = state_of(small_model(true));
  // Adopt: the second choice answers no; moving wraps.
  EXPECT_TRUE(wizard_move(st, Direction::Up));
  EXPECT_EQ(st.cursor, 1u);
  EXPECT_TRUE(wizard_select(st));
  EXPECT_FALSE(st.adopt);
  EXPECT_FALSE(wizard_select(st));  // no change the second time
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::Agents);
  EXPECT_EQ(st.cursor, 0u);
  // Back to Adopt puts the cursor on the answer; back again cancels.
  EXPECT_TRUE(wizard_back(st));
  EXPECT_EQ(st.step, WizardStep::Adopt);
  EXPECT_EQ(st.cursor, 1u);
  EXPECT_TRUE(wizard_advance(st));

  // Agents: tick Cursor then Claude Code; order kept; untick.
  wizard_move(st, Direction::Up);  // wraps to the last row
  EXPECT_EQ(st.cursor, 2u);
  EXPECT_TRUE(wizard_select(st));
  wizard_move(st, Direction::Up);
  EXPECT_TRUE(wizard_select(st));
  EXPECT_EQ(st.selected, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(selected_hook_agent_names(st), (std::vector<std::string>{"Claude Code"}));
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::Hooks);
  EXPECT_EQ(st.cursor, 0u);
  wizard_move(st, Direction::Down);
  EXPECT_TRUE(wizard_select(st));
  EXPECT_FALSE(st.hooks);
  // Back and forward again keeps the answer and shows the cursor on it.
  EXPECT_TRUE(wizard_back(st));
  EXPECT_EQ(st.step, WizardStep::Agents);
  EXPECT_EQ(st.cursor, 0u);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.cursor, 1u);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::Done);
  EXPECT_EQ(wizard_choice_count(st), 0u);
  EXPECT_FALSE(wizard_move(st, Direction::Down));
  EXPECT_FALSE(wizard_select(st));
  EXPECT_FALSE(wizard_advance(st));
  EXPECT_FALSE(wizard_back(st));
}

TEST(SetupWizardState, NoHookCapableAgentSkipsHooksAndBackCancels) {
  auto st = state_of(small_model(false));
  st.hooks = false;
  EXPECT_TRUE(wizard_select(st));  // OpenCode
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::Done);
  EXPECT_FALSE(st.hooks);  // untouched

  auto first = state_of(small_model(false));
  EXPECT_TRUE(wizard_back(first));
  EXPECT_EQ(first.step, WizardStep::Cancelled);
  auto adopt = state_of(small_model(true));
  EXPECT_TRUE(wizard_back(adopt));
  EXPECT_EQ(adopt.step, WizardStep::Cancelled);

  // Indices past the agent list are skipped by the names.
  st.selected = {7, 1};
  EXPECT_EQ(selected_hook_agent_names(st), (std::vector<std::string>{"Claude Code"}));
}

TEST(SetupWizardState, PreferencesMenuAndEachPreferenceStep) {
  settings::Settings s;
  s.voice_language = Language::Ro;
  auto st = state_of(small_model(false), s);
  st.preferences_only = true;
  st.step = WizardStep::ChangeMenu;
  EXPECT_EQ(wizard_choice_count(st), 4u);
  EXPECT_FALSE(wizard_select(st));

  // Interface language: cursor on the current one; Enter applies and returns to row 0.
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::InterfaceLanguage);
  EXPECT_EQ(st.cursor, 0u);
  EXPECT_EQ(wizard_choice_count(st), 13u);
  wizard_move(st, Direction::Down);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::ChangeMenu);
  EXPECT_EQ(st.cursor, 0u);
  EXPECT_EQ(st.interface, Language::Es);
  EXPECT_EQ(st.interface_setting, Language::Es);

  // Voice language: 14 entries, the current one is Romanian at 7; up from 0 lands on 13.
  wizard_move(st, Direction::Down);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::VoiceLanguage);
  EXPECT_EQ(st.cursor, 7u);
  st.cursor = 0;
  EXPECT_TRUE(wizard_move(st, Direction::Up));
  EXPECT_EQ(st.cursor, 13u);
  // Backspace leaves without applying.
  EXPECT_TRUE(wizard_back(st));
  EXPECT_EQ(st.step, WizardStep::ChangeMenu);
  EXPECT_EQ(st.cursor, 1u);
  EXPECT_EQ(st.voice_language, Language::Ro);
  // Enter on "as Velto" clears it.
  EXPECT_TRUE(wizard_advance(st));
  st.cursor = 0;
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_FALSE(st.voice_language);

  // Memory language absent: the cursor lands on the auto entry.
  wizard_move(st, Direction::Down);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::MemoryLanguage);
  EXPECT_EQ(st.cursor, 0u);
  EXPECT_FALSE(wizard_select(st));  // absent stays absent
  wizard_move(st, Direction::Down);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.memory_language, st.language_choices[1]);
  EXPECT_EQ(st.cursor, 2u);

  // Voice: the cursor on the current value (reminders).
  wizard_move(st, Direction::Down);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::Voice);
  EXPECT_EQ(st.cursor, 1u);
  wizard_move(st, Direction::Down);
  EXPECT_TRUE(wizard_select(st));
  EXPECT_EQ(st.voice, settings::Voice::Quiet);
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.cursor, 3u);

  // Backspace on the menu finishes.
  EXPECT_TRUE(wizard_back(st));
  EXPECT_EQ(st.step, WizardStep::Done);
}

TEST(SetupWizardState, MemoryLanguageFromSettingsOutsideTheListIsPreselected) {
  settings::Settings s;
  s.language = "Klingon";
  auto st = state_of(small_model(false), s);
  st.step = WizardStep::ChangeMenu;
  st.cursor = 2;
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.cursor, st.language_choices.size() - 1);
}

TEST(SetupWizardState, AgentsStepOnAnEmptyListDoesNotMove) {
  auto model = small_model(false);
  model.agents.clear();
  auto st = state_of(model);
  EXPECT_EQ(wizard_choice_count(st), 0u);
  EXPECT_FALSE(wizard_move(st, Direction::Down));
  EXPECT_FALSE(wizard_select(st));
  EXPECT_TRUE(wizard_advance(st));
  EXPECT_EQ(st.step, WizardStep::Done);
}

}  // namespace state_test
}  // namespace velto::setup::wizard

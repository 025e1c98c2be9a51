#include "setup/wizard/screen.hpp"

#include <gtest/gtest.h>

#include "settings/voice.hpp"

namespace velto::setup::wizard {
namespace screen_test {

using K = WizardLineKind;
using settings::Language;

// The agents are written out instead of detected, so the screens do not depend on the machine.
// Claude Code, at index 1, is the one already configured and starts ticked.
WizardState base_state() {
  WizardModel model;
  model.database_path = "/tmp/none/velto.db";
  model.agents = {{"opencode", "OpenCode", false, false},
                  {"claude-code", "Claude Code", true, true},
                  {"cursor", "Cursor", false, false}};
  return new_wizard_state(std::move(model), {}, std::nullopt);
}

std::vector<std::string> texts(const std::vector<WizardLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(SetupWizardScreen, AgentsLinesTicksNotesAndHint) {
  auto st = base_state();
  // The note depends on the tick and the configuration together: ticked but not configured will be
  // installed, configured but unticked will be removed. When the two agree, as for Cursor here and
  // for Claude Code further down, there is no note.
  st.selected = {0};  // Claude Code configured but unticked, OpenCode ticked
  st.cursor = 1;
  auto lines = wizard_texts(st);
  std::vector<WizardLine> want = {
      {"V E L T O", K::Title},
      {"", K::Note},
      {"Which agents should Velto configure?", K::Question},
      {"", K::Note},
      {"  [\u2713] OpenCode \u2014 will be installed", K::Choice},
      {"\u25b8 [ ] Claude Code \u2014 will be removed", K::Highlighted},
      {"  [ ] Cursor", K::Choice},
      {"", K::Note},
      {"  space select    enter continue    backspace back    esc quit", K::Hint},
  };
  EXPECT_EQ(lines, want);
  st.selected = {1};
  EXPECT_EQ(wizard_texts(st)[5].text, "\u25b8 [\u2713] Claude Code");
}

TEST(SetupWizardScreen, AdoptHooksMenuVoiceDoneAndCancelled) {
  // One state is led through the steps, so fields set for one screen carry over; the Romanian
  // voice chosen for the menu decides the language of the last line.
  auto st = base_state();
  transfer::UlvraxSummary u;
  u.database = "/h/.ulvrax/ulvrax.db";
  // The relation count is left at its default and has to be printed as 0, not dropped from the
  // line.
  u.observations = 4;
  u.sessions = 2;
  u.prompts = 1;
  st.ulvrax = u;
  st.step = WizardStep::Adopt;
  auto adopt = texts(wizard_texts(st));
  ASSERT_EQ(adopt.size(), 12u);
  EXPECT_EQ(adopt[2], "Found an Ulvrax installation");
  EXPECT_EQ(adopt[3], "  /h/.ulvrax/ulvrax.db");
  EXPECT_EQ(adopt[4], "  4 memories, 2 sessions, 1 prompts, 0 relations");
  EXPECT_EQ(adopt[8], "\u25b8 (\u25cf) Yes, bring them across");
  EXPECT_EQ(adopt[9], "  ( ) No, start empty");

  st.step = WizardStep::Hooks;
  // The question names the selected agent, so it changes with this list.
  st.selected = {1};
  auto hooks = texts(wizard_texts(st));
  EXPECT_EQ(hooks[2], "Install the lifecycle hooks that keep memory automatic in Claude Code?");
  EXPECT_EQ(hooks[5], "  ( ) No, MCP tools only");

  st.step = WizardStep::ChangeMenu;
  st.preferences_only = true;
  st.voice_language = Language::Ro;
  auto menu = texts(wizard_texts(st));
  EXPECT_EQ(menu[4], "\u25b8 Velto's language    English");
  EXPECT_EQ(menu[5], "  Zubel's language    română");  // no machine-translation note here
  EXPECT_EQ(menu[6], "  Memory language     auto");
  EXPECT_EQ(menu[7], "  Zubel's voice       reminders");
  EXPECT_EQ(menu.back(), "  j/k select  Enter choose  Esc back");

  st.step = WizardStep::Voice;
  auto voice = texts(wizard_texts(st));
  EXPECT_EQ(voice[2], "How much should Zubel say out loud?");
  EXPECT_EQ(voice[4], "\u25b8 ( ) all        greeting, hints, captures and reminders");
  // Highlight and mark are separate: the cursor is still on row 0, while the dot shows the current
  // value, reminders, on row 1.
  EXPECT_EQ(voice[5], "  (\u25cf) reminders  the save reminder only");

  st.step = WizardStep::Cancelled;
  EXPECT_EQ(wizard_texts(st).back(), (WizardLine{"  Nothing was changed.", K::Hint}));
  st.step = WizardStep::Done;
  auto done = wizard_texts(st);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2].kind, K::Question);
  // The persona's language, not the interface's.
  EXPECT_EQ(done[2].text, "  " + settings::voice_reading_notes(Language::Ro));
}

TEST(SetupWizardScreen, LanguageListsAndMemoryNotes) {
  auto st = base_state();
  st.step = WizardStep::InterfaceLanguage;
  auto lines = wizard_texts(st);
  // 22 lines are 4 of heading, 13 languages and 5 below them. The fitting test relies on the same
  // numbers.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[4].text, "\u25b8 (\u25cf) English");
  EXPECT_EQ(lines[10].text, "  ( ) română (machine translation)");

  st.step = WizardStep::VoiceLanguage;
  auto voice = texts(wizard_texts(st));
  EXPECT_EQ(voice[4], "\u25b8 (\u25cf) as Velto    whatever language Velto itself is speaking");

  st.step = WizardStep::MemoryLanguage;
  auto notes = texts(wizard_texts(st));
  EXPECT_EQ(notes[4], "\u25b8 (\u25cf) auto       the language you write in, whichever it is");
  EXPECT_EQ(notes[5], "  ( ) English    always, however you are written to");
  // Counted from the end, so that a change in the list of languages does not move the expected
  // note.
  EXPECT_EQ(notes[notes.size() - 6], "  Memories already saved keep the language they were written in.");

  // Every stored memory in the highlighted language: the notes go.
  st.memory_languages = std::vector<std::pair<std::string, std::int64_t>>{{"en", 5}};
  auto none = texts(wizard_texts(st));
  EXPECT_EQ(none.size(), notes.size() - 3);
  // Two in German and one under an unknown code make the 3 in the sentence below; the five English
  // ones are not counted.
  st.memory_languages = std::vector<std::pair<std::string, std::int64_t>>{{"en", 5}, {"de", 2}, {"xyz", 1}};
  auto some = texts(wizard_texts(st));
  EXPECT_NE(
      std::find(some.begin(), some.end(),
                "  Memories already saved keep the language they were written in and are not converted: 3 of them."),
      some.end());
}

TEST(SetupWizardScreen, FittingToASmallHeight) {
  auto st = base_state();
  st.step = WizardStep::InterfaceLanguage;
  auto all = wizard_texts(st);
  EXPECT_EQ(run_wizard_screen(st, kUnlimitedHeight), all);
  // 22 is exactly the height of the full screen, so nothing is cut at the boundary.
  EXPECT_EQ(run_wizard_screen(st, 22), all);
  EXPECT_TRUE(run_wizard_screen(st, 0).empty());

  st.cursor = 5;
  all = wizard_texts(st);
  // With five rows the lines under the list go and the title stays, and the highlighted choice
  // takes the last row. One row less costs the title.
  auto five = run_wizard_screen(st, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].kind, K::Title);
  EXPECT_EQ(five[4].kind, K::Highlighted);
  EXPECT_EQ(five[4].text, all[9].text);
  auto four = run_wizard_screen(st, 4);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0].kind, K::Note);  // the title went first
  EXPECT_EQ(four[1].kind, K::Question);
  EXPECT_EQ(four[3].kind, K::Highlighted);

  // Highlight on the last language, a window of 6 rows (height 4 + 6 + 5): ends on the last row,
  // its first row is the marker.
  st.cursor = 12;
  all = wizard_texts(st);
  auto fifteen = run_wizard_screen(st, 15);
  ASSERT_EQ(fifteen.size(), 15u);
  EXPECT_EQ(fifteen[4], (WizardLine{"  \u22ef", K::Hint}));
  EXPECT_EQ(fifteen[9].text, all[16].text);
  EXPECT_EQ(fifteen[9].kind, K::Highlighted);
  EXPECT_EQ(fifteen[10].text, all[17].text);

  // Middle highlight: markers at both ends of the window.
  st.cursor = 6;
  all = wizard_texts(st);
  auto mid = run_wizard_screen(st, 15);
  // Six rows stand for choices 3 to 8. The first and last become markers, which leaves 4 to 7
  // readable, with choice 6 on row 7.
  EXPECT_EQ(mid[4].text, "  \u22ef");
  EXPECT_EQ(mid[9].text, "  \u22ef");
  EXPECT_EQ(mid[7].kind, K::Highlighted);

  // Windows of 1 or 2 rows have no markers: only the rows around the highlight.
  auto eleven = run_wizard_screen(st, 11);
  ASSERT_EQ(eleven.size(), 11u);
  // Height 11 less 4 above and 5 below leaves two rows, choices 5 and 6. Markers here would take
  // the whole window and hide the highlight.
  EXPECT_EQ(eleven[4].text, all[9].text);
  EXPECT_EQ(eleven[5].text, all[10].text);
  EXPECT_EQ(eleven[5].kind, K::Highlighted);
  EXPECT_EQ(run_wizard_screen(st, 1).back().kind, K::Highlighted);

  // A screen without choices keeps its first lines.
  st.step = WizardStep::Done;
  // The full screen has three lines at this step, so the last one, the sentence itself, is cut.
  EXPECT_EQ(run_wizard_screen(st, 2).size(), 2u);
}

}  // namespace screen_test
}  // namespace velto::setup::wizard

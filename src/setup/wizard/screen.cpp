/*
 * Turns a wizard state into typed lines of text without changing it. wizard_texts writes the full
 * screen of the current step, and run_wizard_screen calls it and cuts the result to a height,
 * giving up hints first, then the heading, then choices far from the cursor. The two are tied by
 * the line kinds: Choice and Highlighted mark the rows that scroll, and Highlighted marks the one
 * that has to stay visible. Row numbers used here must agree with the meaning state.cpp gives the
 * cursor in the same step.
 */
#include "setup/wizard/screen.hpp"

#include <algorithm>

#include "settings/placeholder.hpp"
#include "settings/ui_texts.hpp"
#include "settings/voice.hpp"
#include "term/width.hpp"
#include "util/utf8.hpp"

namespace velto::setup::wizard {
namespace {

using settings::Language;
using K = WizardLineKind;
using settings::UiText;

constexpr std::string_view kCursorMark = "\u25b8";
constexpr std::string_view kRadioMark = "\u25cf";
constexpr std::string_view kTick = "\u2713";
constexpr std::string_view kMarker = "  \u22ef";
// Indexed by the numeric value of settings::Voice, as is kVoiceDescriptions below; a change in the
// order of one needs the same change in the other and in the enum.
constexpr std::string_view kVoiceNames[] = {"all", "reminders", "quiet"};
// What each voice of kVoiceNames says.
constexpr UiText kVoiceDescriptions[] = {UiText::VoiceAll, UiText::VoiceReminders, UiText::VoiceQuiet};

// Binds the interface language once, so the screen code asks for a text by its id alone and the
// name placeholder is filled in every text it returns.
struct Texts {
  Language language;
  std::string operator()(UiText text) const {
    return settings::fill_placeholder(settings::ui_text(language, text), "name", settings::kPersonaName);
  }
};

// Pads by characters and not bytes, since translated labels and native names can hold multi-byte
// letters that size() would count more than once. Text already at or past the width is returned
// unchanged, never cut.
std::string pad_to(std::string text, std::size_t width) {
  std::size_t n = util::char_count(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

// The one place a row becomes Highlighted. run_wizard_screen looks for that kind to learn where
// the cursor is, so row must be the index the cursor uses in this step.
WizardLine choice(const WizardState& st, std::size_t row, std::string text) {
  return {std::move(text), st.cursor == row ? K::Highlighted : K::Choice};
}

std::string cursor_mark(const WizardState& st, std::size_t row) {
  return std::string(st.cursor == row ? kCursorMark : " ");
}

// The dot and the cursor mark are independent: the dot shows the value held in the state, while
// the cursor may rest on another row that has not been selected yet.
WizardLine radio(const WizardState& st, std::size_t row, bool on, std::string_view label) {
  return choice(st, row, cursor_mark(st, row) + " (" + std::string(on ? kRadioMark : " ") + ") " + std::string(label));
}

// Lines up the descriptions in a column: "quiet" gets five spaces of padding and "reminders" one,
// then both get the separating space, so the description starts after 11 characters. A name longer
// than 10 pushes its own description to the right.
std::string described(std::string_view name, std::string_view description) {
  return pad_to(std::string(name), 10) + " " + std::string(description);
}

std::string indented(std::string_view text) { return "  " + std::string(text); }

std::string language_label(const Texts& t, Language language) {
  std::string name(settings::language_native_name(language));
  if (language == Language::Ro) name += " (" + t(UiText::MachineTranslation) + ")";
  return name;
}

}  // namespace

std::vector<WizardLine> wizard_texts(const WizardState& st) {
  Texts t{st.interface};
  std::vector<WizardLine> lines = {{"V E L T O", K::Title}, {"", K::Note}};
  auto add = [&](std::string text, K kind) { lines.push_back({std::move(text), kind}); };
  switch (st.step) {
    case WizardStep::Adopt: {
      add(t(UiText::AdoptFound), K::Question);
      if (st.ulvrax) {
        add(indented(term::printable(st.ulvrax->database.string())), K::Note);
        add(indented(settings::fill_placeholders(t(UiText::AdoptCounts),
                                                 {{"observations", std::to_string(st.ulvrax->observations)},
                                                  {"sessions", std::to_string(st.ulvrax->sessions)},
                                                  {"prompts", std::to_string(st.ulvrax->prompts)},
                                                  {"relations", std::to_string(st.ulvrax->relations)}})),
            K::Note);
      }
      add("", K::Note);
      add(t(UiText::AdoptQuestion), K::Question);
      add("", K::Note);
      // Yes is row 0 and no is row 1, because wizard_select reads cursor 0 as yes; the hooks step
      // follows the same rule.
      lines.push_back(radio(st, 0, st.adopt, t(UiText::AdoptYes)));
      lines.push_back(radio(st, 1, !st.adopt, t(UiText::AdoptNo)));
      break;
    }
    case WizardStep::Agents: {
      add(t(UiText::AgentsQuestion), K::Question);
      add("", K::Note);
      for (std::size_t i = 0; i < st.agents.size(); ++i) {
        const auto& agent = st.agents[i];
        bool ticked = std::find(st.selected.begin(), st.selected.end(), i) != st.selected.end();
        std::string label = agent.display_name;
        // Only a difference between the tick and the present setup is spelled out, so an agent
        // that is ticked and configured, or neither, shows its bare name.
        if (ticked && !agent.configured) label += " \u2014 " + t(UiText::AgentWillBeInstalled);
        if (!ticked && agent.configured) label += " \u2014 " + t(UiText::AgentWillBeRemoved);
        lines.push_back(choice(st, i, cursor_mark(st, i) + " [" + std::string(ticked ? kTick : " ") + "] " + label));
      }
      break;
    }
    case WizardStep::Hooks: {
      std::string names;
      for (const auto& name : selected_hook_agent_names(st)) names += (names.empty() ? "" : ", ") + name;
      add(settings::fill_placeholder(t(UiText::HooksQuestion), "agents", names), K::Question);
      add("", K::Note);
      lines.push_back(radio(st, 0, st.hooks, t(UiText::HooksYes)));
      lines.push_back(radio(st, 1, !st.hooks, t(UiText::HooksNo)));
      break;
    }
    case WizardStep::ChangeMenu: {
      add(t(UiText::ChangeQuestion), K::Question);
      add("", K::Note);
      // The order of these rows is also the order of the steps they open: wizard_advance adds the
      // row number to InterfaceLanguage to find the next step.
      std::string labels[4] = {t(UiText::InterfaceLanguageLabel), t(UiText::VoiceLanguageLabel),
                               t(UiText::MemoryLanguageLabel), t(UiText::VoiceLabel)};
      std::string values[4] = {
          std::string(settings::language_native_name(st.interface)),
          st.voice_language ? std::string(settings::language_native_name(*st.voice_language)) : t(UiText::AsVelto),
          st.memory_language ? term::printable(*st.memory_language) : t(UiText::AutoLanguage),
          std::string(kVoiceNames[static_cast<std::size_t>(st.voice) % 3]),
      };
      // Measured over the translated labels, so the values start in one column whatever the
      // interface language.
      std::size_t widest = 0;
      for (const auto& l : labels) widest = std::max(widest, util::char_count(l));
      for (std::size_t i = 0; i < 4; ++i)
        lines.push_back(choice(st, i, cursor_mark(st, i) + " " + pad_to(labels[i], widest) + "    " + values[i]));
      break;
    }
    case WizardStep::InterfaceLanguage: {
      add(t(UiText::InterfaceLanguageQuestion), K::Question);
      add("", K::Note);
      for (std::size_t i = 0; i < settings::kLanguageCount; ++i) {
        Language l = settings::kAllLanguages[i];
        lines.push_back(radio(st, i, st.interface == l, language_label(t, l)));
      }
      add("", K::Note);
      add(t(UiText::InterfaceLanguageNote), K::Hint);
      add(t(UiText::InterfaceLanguageOthersNote), K::Hint);
      break;
    }
    case WizardStep::VoiceLanguage: {
      add(t(UiText::VoiceLanguageQuestion), K::Question);
      add("", K::Note);
      std::size_t widest = util::char_count(t(UiText::AsVelto));
      for (Language l : settings::kAllLanguages)
        widest = std::max(widest, util::char_count(settings::language_native_name(l)));
      lines.push_back(
          radio(st, 0, !st.voice_language, pad_to(t(UiText::AsVelto), widest) + "  " + t(UiText::AsVeltoNote)));
      // Shifted by one because row 0 stands for no voice language of its own.
      for (std::size_t i = 0; i < settings::kLanguageCount; ++i) {
        Language l = settings::kAllLanguages[i];
        lines.push_back(radio(st, i + 1, st.voice_language == l, language_label(t, l)));
      }
      add("", K::Note);
      add(t(UiText::VoiceLanguageNote), K::Hint);
      break;
    }
    case WizardStep::MemoryLanguage: {
      add(t(UiText::MemoryLanguageQuestion), K::Question);
      add("", K::Note);
      for (std::size_t i = 0; i < st.language_choices.size(); ++i) {
        const auto& entry = st.language_choices[i];
        std::string label = entry ? described(term::printable(*entry), t(UiText::FixedLanguageNote))
                                  : described(t(UiText::AutoLanguage), t(UiText::AutoLanguageNote));
        lines.push_back(radio(st, i, entry == st.memory_language, label));
      }
      add("", K::Note);
      // Without stored counts the general warning is shown. With them it depends on the row under
      // the cursor, not on the dot: if 40 entries carry the highlighted code and 12 another,
      // others is 12 and the warning appears; if all 52 carry the highlighted code, it is left
      // out.
      if (!st.memory_languages) {
        add(t(UiText::SavedKeepTheirLanguage), K::Hint);
        add(t(UiText::TwoLanguagesWarning), K::Hint);
        add(t(UiText::TwoLanguagesWarningEnd), K::Hint);
      } else {
        // English also stands in for the automatic row and for a name that parse_language does not
        // know.
        Language highlighted = Language::En;
        if (st.cursor < st.language_choices.size() && st.language_choices[st.cursor])
          highlighted = settings::parse_language(*st.language_choices[st.cursor]).value_or(Language::En);
        std::string_view code = settings::language_code(highlighted);
        std::int64_t others = 0;
        for (const auto& [stored, count] : *st.memory_languages)
          if (stored != code) others += count;
        if (others > 0) {
          add(settings::fill_placeholder_count(t(UiText::SavedKeepTheirLanguageCount), "count",
                                               static_cast<std::uint64_t>(others)),
              K::Hint);
          add(t(UiText::TwoLanguagesWarning), K::Hint);
          add(t(UiText::TwoLanguagesWarningEnd), K::Hint);
        }
      }
      add(t(UiText::OtherLanguageNote), K::Hint);
      break;
    }
    case WizardStep::Voice: {
      add(t(UiText::VoiceQuestion), K::Question);
      add("", K::Note);
      for (std::size_t i = 0; i < 3; ++i)
        lines.push_back(
            radio(st, i, static_cast<std::size_t>(st.voice) == i, described(kVoiceNames[i], t(kVoiceDescriptions[i]))));
      break;
    }
    case WizardStep::Done: {
      // Done and Cancelled return from inside the switch, so they get no key hint below them.
      add(indented(settings::voice_reading_notes(st.voice_language.value_or(st.interface))), K::Question);
      return lines;
    }
    case WizardStep::Cancelled: {
      add(t(UiText::NothingChanged), K::Hint);
      return lines;
    }
  }
  add("", K::Note);
  add(st.preferences_only ? indented(t(UiText::OptionsHint)) : t(UiText::WizardHint), K::Hint);
  return lines;
}

// Returns the lines untouched when they fit, otherwise exactly height of them. The lines are split
// into a head before the first choice, a body of choices and a tail after the last, and only the
// body scrolls.
std::vector<WizardLine> run_wizard_screen(const WizardState& state, std::size_t height) {
  auto lines = wizard_texts(state);
  if (lines.size() <= height) return lines;
  if (height == 0) return {};
  auto is_choice = [](const WizardLine& l) { return l.kind == K::Choice || l.kind == K::Highlighted; };
  auto first = std::find_if(lines.begin(), lines.end(), is_choice);
  if (first == lines.end()) return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(height)};
  // base() of the reverse iterator points one past the last choice, which is the end the body
  // range needs.
  auto last = std::find_if(lines.rbegin(), lines.rend(), is_choice).base();
  std::vector<WizardLine> head(lines.begin(), first);
  std::vector<WizardLine> body(first, last);
  std::vector<WizardLine> tail(last, lines.end());
  // Keeps one row free for the body. The tail shrinks from its end, then the head from its top, so
  // the lines nearest the choices last longest; height is at least 1 here, so the loop ends at the
  // latest when both are empty.
  while (head.size() + tail.size() + 1 > height) {
    if (!tail.empty())
      tail.pop_back();
    else
      head.erase(head.begin());
  }
  std::size_t k = height - (head.size() + tail.size());
  // Markers take the place of the outer rows. With two rows the cursor could sit on one of them
  // and be covered, so at least three are needed.
  bool markers = k > 2;
  k = std::max<std::size_t>(k, 1);
  std::size_t start = 0;
  std::size_t size = std::min(k, body.size());
  auto highlighted =
      std::find_if(body.begin(), body.end(), [](const WizardLine& l) { return l.kind == K::Highlighted; });
  // Centres the window on the cursor and clamps it to the body. With 12 choices, 4 head lines, 2
  // tail lines and height 10, k is 4; a cursor on row 6 gives start 4 and rows 4 to 7, and a
  // cursor on row 11 gives 9, clamped to 8, so the window still ends on the last row.
  if (highlighted != body.end() && k < body.size()) {
    std::size_t pos = static_cast<std::size_t>(highlighted - body.begin());
    start = pos >= k / 2 ? pos - k / 2 : 0;
    start = std::min(start, body.size() - k);
    size = k;
  }
  std::vector<WizardLine> window(body.begin() + static_cast<std::ptrdiff_t>(start),
                                 body.begin() + static_cast<std::ptrdiff_t>(start + size));
  // Overwrites a row instead of adding one, so the height holds. In the window of rows 4 to 7 both
  // ends become markers and rows 5 and 6 stay readable.
  if (markers && !window.empty()) {
    if (start > 0) window.front() = {std::string(kMarker), K::Hint};
    if (start + size < body.size()) window.back() = {std::string(kMarker), K::Hint};
  }
  std::vector<WizardLine> out = std::move(head);
  out.insert(out.end(), window.begin(), window.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace velto::setup::wizard

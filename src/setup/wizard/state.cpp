/*
 * Holds the wizard's logic as operations on a plain WizardState, with no drawing and no writing to
 * disk. build_wizard_model looks at the machine, new_wizard_state adds the saved settings and the
 * starting step, and then move, select, advance and back change the state as the user goes. The
 * cursor is a row number whose meaning depends on the step, and wizard_choice_count gives its
 * range. InterfaceLanguage, VoiceLanguage, MemoryLanguage and Voice must stay consecutive in
 * WizardStep, since menu rows are turned into steps and back by arithmetic.
 */
#include "setup/wizard/state.hpp"

#include <algorithm>
#include <filesystem>

#include "setup/agents.hpp"
#include "setup/mcp.hpp"

namespace velto::setup::wizard {
namespace {

using settings::Language;

// Relies on the enum values matching the positions in kAllLanguages, as the result is used as a
// cursor row.
std::size_t language_position(Language language) { return static_cast<std::size_t>(language); }

}  // namespace

WizardModel build_wizard_model(std::string database_path, bool look_for_ulvrax,
                               std::optional<std::vector<std::pair<std::string, std::int64_t>>> memory_languages,
                               SetupOptions options) {
  WizardModel model;
  // A store is offered only if it can be inspected and has a session, an observation or a prompt;
  // otherwise ulvrax stays empty and the adoption step is never entered.
  if (look_for_ulvrax) {
    if (auto found = transfer::find_ulvrax_database()) {
      if (auto summary = transfer::inspect_ulvrax_database(*found);
          summary && (summary->sessions > 0 || summary->observations > 0 || summary->prompts > 0))
        model.ulvrax = std::move(*summary);
    }
  }
  model.database_path = std::move(database_path);
  model.memory_languages = std::move(memory_languages);
  // Moved before the loop, which asks about each agent through model.options; the parameter must
  // not be read after this.
  model.options = std::move(options);
  // Keeps the order of AGENT_TABLE, so one index serves as the mask bit here, the screen row and
  // the value stored in selected.
  for (std::size_t i = 0; i < AGENT_TABLE.size(); ++i) {
    const auto& row = AGENT_TABLE[i];
    WizardAgent agent;
    agent.id = std::string(row.id);
    agent.display_name = std::string(row.display_name);
    // Bit i of the mask belongs to row i: a mask of binary 101 would mark rows 0 and 2. The bound
    // comes first so that a longer table never shifts a 32-bit mask by its full width or more,
    // which is undefined.
    agent.hook_capable = i < 32 && ((kHookCapableMask >> i) & 1u) != 0;
    agent.configured = agent_has_velto_server(row.id, model.options);
    model.agents.push_back(std::move(agent));
  }
  return model;
}

WizardState new_wizard_state(WizardModel model) {
  // Copied out before the model is moved from in the return below.
  std::filesystem::path db(model.database_path);
  settings::Settings loaded;
  if (db.has_parent_path()) loaded = settings::load_settings(db.parent_path());
  return new_wizard_state(std::move(model), loaded, settings::detect_system_language());
}

// Takes the settings and the detected language as arguments instead of reading them, so the result
// depends on its inputs alone.
WizardState new_wizard_state(WizardModel model, const settings::Settings& loaded,
                             const std::optional<std::string>& detected) {
  WizardState state;
  static_cast<WizardModel&>(state) = std::move(model);
  // Configured agents start ticked, so confirming the list unchanged removes none of them.
  for (std::size_t i = 0; i < state.agents.size(); ++i)
    if (state.agents[i].configured) state.selected.push_back(i);
  state.language_choices =
      settings::language_choice_names(detected ? std::optional<std::string_view>(*detected) : std::nullopt);
  // A saved language the list does not offer is appended; without its row the screen would show no
  // dot and the user could not return to it.
  if (loaded.language) {
    bool present = std::any_of(state.language_choices.begin(), state.language_choices.end(),
                               [&](const auto& c) { return c && *c == *loaded.language; });
    if (!present) state.language_choices.push_back(*loaded.language);
  }
  state.memory_language = loaded.language;
  state.voice = loaded.voice;
  state.interface_setting = loaded.interface;
  state.voice_language = loaded.voice_language;
  // A detected language sets only interface and leaves interface_setting empty, so it is used for
  // this run but is not taken for a saved choice. An unknown or undetected one falls back to
  // English.
  if (state.interface_setting) {
    state.interface = *state.interface_setting;
  } else {
    std::optional<Language> parsed = detected ? settings::parse_language(*detected) : std::nullopt;
    state.interface = parsed.value_or(Language::En);
  }
  state.adopt = true;
  state.hooks = true;
  state.preferences_only = false;
  state.cursor = 0;
  state.step = state.ulvrax ? WizardStep::Adopt : WizardStep::Agents;
  return state;
}

// Has to agree with the number of choice rows wizard_texts draws for the step, or the cursor could
// rest on a row that is not there.
std::size_t wizard_choice_count(const WizardState& state) {
  switch (state.step) {
    case WizardStep::Adopt:
      return 2;
    case WizardStep::Agents:
      return state.agents.size();
    case WizardStep::Hooks:
      return 2;
    case WizardStep::ChangeMenu:
      return 4;
    case WizardStep::InterfaceLanguage:
      return settings::kLanguageCount;
    case WizardStep::VoiceLanguage:
      return settings::kLanguageCount + 1;
    case WizardStep::MemoryLanguage:
      return state.language_choices.size();
    case WizardStep::Voice:
      return 3;
    case WizardStep::Done:
    case WizardStep::Cancelled:
      return 0;
  }
  return 0;
}

bool wizard_select(WizardState& state) {
  // Every operation keeps the cursor in range; this guards against a caller that did not.
  if (state.cursor >= wizard_choice_count(state)) return false;
  switch (state.step) {
    case WizardStep::Adopt: {
      bool value = state.cursor == 0;
      bool changed = value != state.adopt;
      state.adopt = value;
      return changed;
    }
    case WizardStep::Agents: {
      // Toggles the agent. New ticks go to the end, so selected is in order of ticking and not of
      // the table.
      auto it = std::find(state.selected.begin(), state.selected.end(), state.cursor);
      if (it != state.selected.end())
        state.selected.erase(it);
      else
        state.selected.push_back(state.cursor);
      return true;
    }
    case WizardStep::Hooks: {
      bool value = state.cursor == 0;
      bool changed = value != state.hooks;
      state.hooks = value;
      return changed;
    }
    case WizardStep::InterfaceLanguage: {
      Language value = settings::kAllLanguages[state.cursor];
      bool changed = value != state.interface;
      state.interface = value;
      // Stored even when the language was already in use, which turns a detected language into a
      // chosen one; the return value reports only a change of the language shown.
      state.interface_setting = value;
      return changed;
    }
    case WizardStep::VoiceLanguage: {
      std::optional<Language> value;
      if (state.cursor > 0) value = settings::kAllLanguages[state.cursor - 1];
      bool changed = value != state.voice_language;
      state.voice_language = value;
      return changed;
    }
    case WizardStep::MemoryLanguage: {
      std::optional<std::string> value = state.language_choices[state.cursor];
      bool changed = value != state.memory_language;
      state.memory_language = std::move(value);
      return changed;
    }
    case WizardStep::Voice: {
      auto value = static_cast<settings::Voice>(state.cursor);
      bool changed = value != state.voice;
      state.voice = value;
      return changed;
    }
    case WizardStep::ChangeMenu:
    case WizardStep::Done:
    case WizardStep::Cancelled:
      return false;
  }
  return false;
}

// Leaves Adopt, Agents and Hooks without applying the row under the cursor, which there takes a
// separate wizard_select; the language and voice steps apply it on the way out.
bool wizard_advance(WizardState& state) {
  switch (state.step) {
    case WizardStep::Adopt:
      state.step = WizardStep::Agents;
      state.cursor = 0;
      return true;
    case WizardStep::Agents:
      // The hooks question is skipped when no ticked agent can have hooks.
      if (!selected_hook_agent_names(state).empty()) {
        state.step = WizardStep::Hooks;
        state.cursor = state.hooks ? 0 : 1;
      } else {
        state.step = WizardStep::Done;
      }
      return true;
    case WizardStep::Hooks:
      state.step = WizardStep::Done;
      return true;
    case WizardStep::ChangeMenu: {
      if (state.cursor > 3) return false;
      // Saved first, because the cursor is about to be reused for the step being opened, where it
      // starts on the current value.
      std::size_t row = state.cursor;
      // Row 2, for example, is added to InterfaceLanguage and gives MemoryLanguage.
      state.step = static_cast<WizardStep>(static_cast<std::uint8_t>(WizardStep::InterfaceLanguage) + row);
      switch (row) {
        case 0:
          state.cursor = language_position(state.interface);
          break;
        case 1:
          state.cursor = state.voice_language ? language_position(*state.voice_language) + 1 : 0;
          break;
        case 2: {
          state.cursor = 0;
          for (std::size_t i = 0; i < state.language_choices.size(); ++i)
            if (state.language_choices[i] == state.memory_language) {
              state.cursor = i;
              break;
            }
          break;
        }
        default:
          state.cursor = static_cast<std::size_t>(state.voice);
          break;
      }
      return true;
    }
    case WizardStep::InterfaceLanguage:
    case WizardStep::VoiceLanguage:
    case WizardStep::MemoryLanguage:
    case WizardStep::Voice:
      wizard_select(state);
      // Must come before the step is overwritten: leaving Voice gives 3, so the menu reopens on
      // the row it was left from.
      state.cursor = static_cast<std::size_t>(state.step) - static_cast<std::size_t>(WizardStep::InterfaceLanguage);
      state.step = WizardStep::ChangeMenu;
      return true;
    case WizardStep::Done:
    case WizardStep::Cancelled:
      return false;
  }
  return false;
}

bool wizard_back(WizardState& state) {
  switch (state.step) {
    case WizardStep::Agents:
      if (state.ulvrax) {
        state.step = WizardStep::Adopt;
        state.cursor = state.adopt ? 0 : 1;
      } else {
        state.step = WizardStep::Cancelled;
      }
      return true;
    case WizardStep::Adopt:
      state.step = WizardStep::Cancelled;
      return true;
    case WizardStep::Hooks:
      state.step = WizardStep::Agents;
      state.cursor = 0;
      return true;
    case WizardStep::ChangeMenu:
      // Leaving the menu ends in Done and not Cancelled, so the choices made there are still
      // applied.
      state.step = WizardStep::Done;
      return true;
    case WizardStep::InterfaceLanguage:
    case WizardStep::VoiceLanguage:
    case WizardStep::MemoryLanguage:
    case WizardStep::Voice:
      // Goes back to the same menu row as wizard_advance does, but without selecting, so the old
      // value stays.
      state.cursor = static_cast<std::size_t>(state.step) - static_cast<std::size_t>(WizardStep::InterfaceLanguage);
      state.step = WizardStep::ChangeMenu;
      return true;
    case WizardStep::Done:
    case WizardStep::Cancelled:
      return false;
  }
  return false;
}

// Wraps at both ends: with four rows, up from 0 gives (0 + 4 - 1) % 4 = 3. Adding n before
// subtracting keeps the unsigned value from running below zero. A single row wraps onto itself and
// reports no change.
bool wizard_move(WizardState& state, Direction direction) {
  std::size_t n = wizard_choice_count(state);
  if (n == 0) return false;
  std::size_t before = state.cursor;
  if (direction == Direction::Down)
    state.cursor = (state.cursor + 1) % n;
  else
    state.cursor = (state.cursor % n + n - 1) % n;
  return state.cursor != before;
}

// Names come in order of ticking; an index outside the agents is skipped.
std::vector<std::string> selected_hook_agent_names(const WizardState& state) {
  std::vector<std::string> names;
  for (std::size_t index : state.selected)
    if (index < state.agents.size() && state.agents[index].hook_capable)
      names.push_back(state.agents[index].display_name);
  return names;
}

}  // namespace velto::setup::wizard

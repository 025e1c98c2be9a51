#pragma once
// The setup wizard's answers and the key operations that change them; drawing and applying the
// answers are separate modules, shared by `velto setup` and the terminal interface.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/language.hpp"
#include "settings/settings.hpp"
#include "setup/plan.hpp"
#include "transfer/ulvrax.hpp"

namespace velto::setup::wizard {

struct WizardAgent {
  std::string id;
  std::string display_name;
  bool hook_capable = false;
  bool configured = false;
};

struct WizardModel {
  std::string database_path;
  std::vector<WizardAgent> agents;
  std::optional<transfer::UlvraxSummary> ulvrax;
  std::optional<std::vector<std::pair<std::string, std::int64_t>>> memory_languages;
  SetupOptions options;
};

enum class WizardStep : std::uint8_t {
  Adopt,
  Agents,
  Hooks,
  ChangeMenu,
  InterfaceLanguage,
  VoiceLanguage,
  MemoryLanguage,
  Voice,
  Done,
  Cancelled,
};

struct WizardState : WizardModel {
  std::vector<std::size_t> selected;
  std::vector<std::optional<std::string>> language_choices;
  std::optional<std::string> memory_language;
  std::size_t cursor = 0;
  bool adopt = true;
  bool hooks = true;
  bool preferences_only = false;
  settings::Voice voice = settings::Voice::Reminders;
  WizardStep step = WizardStep::Agents;
  settings::Language interface = settings::Language::En;
  std::optional<settings::Language> interface_setting;
  std::optional<settings::Language> voice_language;
};

enum class Direction : std::uint8_t { Up, Down };

// Agent rows whose hooks the wizard can register, bit n for table position n.
inline constexpr std::uint32_t kHookCapableMask = 22;

WizardModel build_wizard_model(std::string database_path, bool look_for_ulvrax,
                               std::optional<std::vector<std::pair<std::string, std::int64_t>>> memory_languages,
                               SetupOptions options);
// Reads the settings next to the database and the system language.
WizardState new_wizard_state(WizardModel model);
// The same with the settings and the detected system language given, for callers that have them.
WizardState new_wizard_state(WizardModel model, const settings::Settings& settings,
                             const std::optional<std::string>& detected_language);

bool wizard_select(WizardState& state);
bool wizard_advance(WizardState& state);
bool wizard_back(WizardState& state);
bool wizard_move(WizardState& state, Direction direction);
std::size_t wizard_choice_count(const WizardState& state);
std::vector<std::string> selected_hook_agent_names(const WizardState& state);

}  // namespace velto::setup::wizard

/*
 * Runs a finished wizard state through one Run object: adoption, then the settings file beside the
 * database, then the agents in the order the state lists them. A step that fails prints its line
 * and sets the outcome's failed flag, while the returned error is kept for a sink that refuses a
 * line, which ends the run at once. The counts of installed and removed agents and the adopted
 * flag, gathered on the way, choose the closing line.
 */
#include "setup/wizard/apply.hpp"

#include <algorithm>
#include <filesystem>

#include "settings/placeholder.hpp"
#include "settings/settings.hpp"
#include "settings/ui_texts.hpp"
#include "settings/voice.hpp"
#include "setup/install.hpp"
#include "setup/mcp.hpp"
#include "setup/plugins.hpp"
#include "transfer/ulvrax.hpp"

namespace velto::setup::wizard {
namespace {

using settings::UiText;

class Run {
 public:
  Run(const WizardState& state, const LineSink& out)
      : state_(state), out_(out), persona_(state.voice_language.value_or(state.interface)) {}

  std::expected<ApplyOutcome, std::string> operator()() {
    if (state_.step == WizardStep::Cancelled) return outcome_;
    if (auto r = adopt(); !r) return std::unexpected(r.error());
    auto saved = preferences();
    if (!saved) return std::unexpected(saved.error());
    if (state_.preferences_only) return outcome_;
    for (std::size_t i = 0; i < state_.agents.size(); ++i)
      if (auto r = agent(i); !r) return std::unexpected(r.error());
    // An adoption has already printed its own line, so the nothing-to-do sentence is left out
    // after one; the restart advice needs at least one agent counted as installed or removed.
    if (installed_ == 0 && removed_ == 0) {
      if (!adopted_)
        if (auto r = persona(settings::voice_nothing_to_do(persona_)); !r) return std::unexpected(r.error());
    } else if (auto r = message(ui(UiText::RestartAgents)); !r) {
      return std::unexpected(r.error());
    }
    return outcome_;
  }

 private:
  using Written = std::expected<void, std::string>;

  std::string_view ui(UiText text) const { return settings::ui_text(state_.interface, text); }
  Written persona(std::string_view text) { return out_("  " + std::string(text) + "\n"); }
  Written message(std::string_view text) { return out_(std::string(text) + "\n"); }
  // Hands back the sink's result and not an error of its own, which is what lets the later steps
  // go on after a failure.
  Written failure(std::string text) {
    outcome_.failed = true;
    return message(text);
  }
  std::string with_agent(UiText text, const WizardAgent& agent, std::string_view error = {}) const {
    return settings::fill_placeholders(ui(text), {{"agent", agent.display_name}, {"error", std::string(error)}});
  }

  Written adopt() {
    if (!state_.adopt || !state_.ulvrax) return {};
    auto report = transfer::adopt_ulvrax_store(state_.ulvrax->database, state_.database_path, false);
    if (!report) return failure(settings::fill_placeholder_error(ui(UiText::CouldNotAdopt), report.error().message));
    adopted_ = true;
    const std::int64_t kept = report->adopted ? report->adopted->observations : 0;
    return persona(settings::voice_kept_memories(persona_, kept));
  }

  Written preferences() {
    const std::filesystem::path db(state_.database_path);
    // A bare file name has no parent path, so there is no directory for the settings and the step
    // ends without a line.
    if (!db.has_parent_path()) return {};
    const auto dir = db.parent_path();
    // The strict read comes first because next starts as a copy of it: fields the wizard does not
    // edit survive, and after a failed read nothing is saved over the file.
    auto current = settings::read_settings_strict(dir);
    if (!current)
      return failure(settings::fill_placeholder_error(ui(UiText::CouldNotSavePreferences), current.error().message));
    settings::Settings next = *current;
    next.language = state_.memory_language;
    next.voice = state_.voice;
    // Takes interface_setting and not interface, so a language that was only detected is not saved
    // as the user's choice.
    next.interface = state_.interface_setting;
    next.voice_language = state_.voice_language;
    if (auto saved = settings::save_settings(dir, next); !saved)
      return failure(settings::fill_placeholder_error(ui(UiText::CouldNotSavePreferences), saved.error().message));
    if (state_.preferences_only) return persona(ui(UiText::PreferencesSaved));
    return {};
  }

  // Compares the tick with what is configured: unticked and configured removes, unticked and
  // absent does nothing, ticked installs or adds hooks.
  Written agent(std::size_t index) {
    const WizardAgent& row = state_.agents[index];
    const bool ticked = std::find(state_.selected.begin(), state_.selected.end(), index) != state_.selected.end();
    if (!ticked) {
      if (!row.configured) return {};
      auto plan = remove_agent(row.id, state_.options);
      if (!plan) return failure(with_agent(UiText::CouldNotRemove, row, plan.error().message));
      ++removed_;
      return message(with_agent(UiText::RemovedFrom, row));
    }
    const bool wants_hooks = state_.hooks && row.hook_capable && !plugin_registers_hooks(row.id, state_.options) &&
                             !agent_hooks_disabled(row.id, state_.options);
    // A configured agent is only touched to add its hooks.
    if (row.configured && !wants_hooks) return {};
    SetupOptions options = state_.options;
    options.hooks = wants_hooks;
    // Adding hooks rewrites the server entry too; it keeps the tool selection the user chose.
    if (row.configured && !options.tools) options.tools = configured_tools(row.id);
    auto plan = install_agent(row.id, options);
    if (!plan) return failure(with_agent(UiText::CouldNotConfigure, row, plan.error().message));
    // A configured agent whose plan changed nothing gets no line and is not counted, so it alone
    // cannot bring up the restart advice; a newly ticked one is reported either way.
    if (row.configured && std::all_of(plan->actions.begin(), plan->actions.end(),
                                      [](const SetupAction& a) { return a.change == SetupChange::Unchanged; }))
      return {};
    ++installed_;
    return persona(settings::voice_agent_ready(persona_, row.display_name, wants_hooks));
  }

  const WizardState& state_;
  const LineSink& out_;
  settings::Language persona_;
  ApplyOutcome outcome_;
  bool adopted_ = false;
  std::size_t installed_ = 0;
  std::size_t removed_ = 0;
};

}  // namespace

std::expected<ApplyOutcome, std::string> apply_setup_choices(const WizardState& state, const LineSink& out) {
  return Run(state, out)();
}

}  // namespace velto::setup::wizard

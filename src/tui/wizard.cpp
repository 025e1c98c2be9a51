#include "tui/wizard.hpp"

#include "settings/placeholder.hpp"
#include "settings/settings.hpp"
#include "settings/ui_texts.hpp"
#include "setup/wizard/apply.hpp"
#include "setup/wizard/terminal.hpp"
#include "util/text.hpp"

namespace velto::tui {

namespace wiz = setup::wizard;
using settings::UiText;

void start_tui_wizard(TuiApp& app, TuiScreen screen) {
  if (!app.stem_language_counts && app.read_stem_language_counts)
    app.stem_language_counts = app.read_stem_language_counts();
  std::optional<std::vector<std::pair<std::string, std::int64_t>>> languages;
  if (app.stem_language_counts) {
    languages.emplace();
    for (const auto& c : *app.stem_language_counts) languages->emplace_back(c.text, c.count);
  }
  auto model =
      wiz::build_wizard_model(app.database_path, app.counts.observations <= 0, std::move(languages), app.setup_options);
  app.wizard = wiz::new_wizard_state(std::move(model));
  if (screen == TuiScreen::Options) {
    app.wizard->preferences_only = true;
    app.wizard->adopt = false;
    app.wizard->cursor = 0;
    app.wizard->step = wiz::WizardStep::ChangeMenu;
  }
}

namespace {

// Applies a finished wizard as finish_tui_setup does; true when every step of it succeeded.
bool finish(TuiApp& app) {
  wiz::WizardState wizard = std::move(*app.wizard);
  app.wizard.reset();
  const bool cancelled = wizard.step == wiz::WizardStep::Cancelled;
  std::string lines;
  std::expected<wiz::ApplyOutcome, std::string> applied = wiz::ApplyOutcome{};
  if (!cancelled)
    applied = wiz::apply_setup_choices(wizard, [&lines](std::string_view text) -> std::expected<void, std::string> {
      lines += text;
      return {};
    });
  // The languages the settings file now names: the chosen ones only when they were saved.
  const settings::Settings loaded = settings::load_settings_for_database(app.database_path);
  const std::optional<std::string> system = settings::detect_system_language();
  app.language = settings::screen_language(loaded, system);
  app.voice_language = settings::persona_language(loaded, system);
  if (cancelled) {
    app.status = std::string(settings::ui_text(app.language, UiText::SetupCancelled));
    app.status_is_error = false;
  } else if (!applied) {
    app.status =
        settings::fill_placeholder_error(settings::ui_text(app.language, UiText::SetupFailed), applied.error());
    app.status_is_error = true;
  } else {
    app.status = util::replace_all(std::string(util::trim(lines)), "\n", "  ");
    app.status_is_error = false;
  }
  go_back(app);
  return applied && !applied->failed;
}

// q leaves the interface. On Options it first saves what was picked, as leaving with Esc does; a
// save that fails keeps the interface open with the reason in the status line, so the picks are
// not lost unseen. On Setup it applies nothing, as Esc there cancels.
TuiAction quit_from_wizard(TuiApp& app) {
  if (!app.wizard->preferences_only) return TuiAction::of(TuiAction::Kind::Quit);
  app.wizard->step = wiz::WizardStep::Done;
  if (finish(app)) return TuiAction::of(TuiAction::Kind::Quit);
  return TuiAction::of(TuiAction::Kind::RefreshKeepingStatus);
}

}  // namespace

TuiAction handle_wizard_key(TuiApp& app, const Key& key) {
  if (key.code == KeyCode::Char && key.ch == U'q') return quit_from_wizard(app);
  wiz::WizardState& wizard = *app.wizard;
  wiz::wizard_key(wizard, key);
  if (wizard.step == wiz::WizardStep::Done || wizard.step == wiz::WizardStep::Cancelled) return finish_tui_setup(app);
  // The screens speak the languages being chosen.
  app.language = wizard.interface;
  app.voice_language = wizard.voice_language.value_or(wizard.interface);
  return {};
}

TuiAction finish_tui_setup(TuiApp& app) {
  finish(app);
  // The refresh keeps the report in the status line.
  return TuiAction::of(TuiAction::Kind::RefreshKeepingStatus);
}

}  // namespace velto::tui

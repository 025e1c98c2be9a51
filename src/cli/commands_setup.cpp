#include "cli/commands_setup.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "cli/bootstrap.hpp"
#include "cli/report.hpp"
#include "doctor/counts.hpp"
#include "platform/fs.hpp"
#include "platform/place.hpp"
#include "semantic/install.hpp"
#include "semantic/status.hpp"
#include "settings/settings.hpp"
#include "setup/agents.hpp"
#include "setup/install.hpp"
#include "setup/uninstall.hpp"
#include "setup/wizard/state.hpp"
#include "setup/wizard/terminal.hpp"
#include "term/terminal.hpp"
#include "transfer/ulvrax.hpp"
#include "util/escape.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

CliError from_setup(setup::SetupError error) { return CliError(std::move(error.message), std::move(error.causes)); }

CliError from_settings(settings::SettingsError error) {
  return CliError(std::move(error.message), std::move(error.causes));
}

// Saves one change to settings.json and says on standard error what was saved where, since the
// command's report lists only the agents.
// `then` follows the path, for what the change means beyond what was saved.
CliResult save_setting(const Cli& cli, const auto& change, std::string_view saved_what, std::string_view then = "") {
  auto dir = cli_data_dir(cli);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A first run of setup may come before any store made the data directory, which is then as
  // private as one the store makes. A failure shows in the write below.
  (void)platform::create_private_directory(*dir);
  auto current = settings::read_settings_strict(*dir);
  if (!current) return std::unexpected(from_settings(std::move(current.error())));
  change(*current);
  if (auto saved = settings::save_settings(*dir, *current); !saved)
    return std::unexpected(from_settings(std::move(saved.error())));
  notice("setup", std::string(saved_what) + " in " + platform::path_text(*dir / settings::kSettingsFileName) +
                      std::string(then));
  return {};
}

// What the wizard asks of the store, read through one opening of it.
struct StoreFacts {
  bool opened = false;  // opened and counted
  std::int64_t memories = 0;
  std::optional<std::vector<std::pair<std::string, std::int64_t>>> languages;
};

StoreFacts read_store_facts(store::StoreOptions options, bool with_languages) {
  StoreFacts facts;
  auto store = store::open_store(std::move(options));
  if (!store) return facts;
  if (auto counts = doctor::store_counts(*store)) {
    facts.opened = true;
    facts.memories = counts->observations;
  }
  if (!with_languages) return facts;
  if (auto counts = doctor::stem_language_counts(*store)) {
    auto& out = facts.languages.emplace();
    for (auto& c : *counts) out.emplace_back(std::move(c.text), c.count);
  }
  return facts;
}

// An Ulvrax store with something in it: sessions, memories or prompts (relations alone are not).
std::optional<transfer::UlvraxSummary> ulvrax_with_content() {
  auto found = transfer::find_ulvrax_database();
  if (!found) return std::nullopt;
  auto summary = transfer::inspect_ulvrax_database(*found);
  if (!summary || (summary->sessions == 0 && summary->observations == 0 && summary->prompts == 0)) return std::nullopt;
  return std::move(*summary);
}

std::optional<nlohmann::ordered_json> ulvrax_adoption_offer(const Cli& cli) {
  auto summary = ulvrax_with_content();
  if (!summary) return std::nullopt;
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::nullopt;
  std::error_code ec;
  // Adoption refuses a store that already holds memories; a store not made yet is no obstacle.
  if (std::filesystem::exists(options->database_path, ec) &&
      !std::filesystem::is_directory(options->database_path, ec)) {
    const auto answer = read_store_facts(*options, false);
    if (!answer.opened || answer.memories > 0) return std::nullopt;
  }
  return nlohmann::ordered_json{{"detected", true},
                                {"database", platform::path_text(summary->database)},
                                {"observations", summary->observations},
                                {"sessions", summary->sessions},
                                {"prompts", summary->prompts},
                                {"relations", summary->relations},
                                {"adopt_with", "velto import --from-ulvrax"},
                                {"preview_with", "velto import --from-ulvrax --dry-run"}};
}

CliOutcome run_wizard(const Cli& cli) {
  auto start = setup_options_for(cli);
  if (!start) return std::unexpected(std::move(start.error()));
  // Keys come from standard input; the screens may go anywhere, a file or a pipe included.
  if (!term::is_terminal(STDIN_FILENO))
    return std::unexpected(
        CliError("velto setup opens its wizard only in a terminal, and standard input is not one: name the agent to "
                 "set up instead (velto setup AGENT; velto setup without --interactive lists them)"));
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  auto answer = read_store_facts(*options, true);
  if (answer.opened && answer.memories > 0) {
    if (auto summary = ulvrax_with_content()) {
      const std::string text =
          "Ulvrax is installed at " + platform::path_text(summary->database) + ", holding " +
          std::to_string(summary->observations) + " memories.\nVelto already holds " + std::to_string(answer.memories) +
          ", so adopting is not offered below: it refuses a store that already holds memories rather than merging "
          "into it.\nRun `velto import --from-ulvrax --dry-run` to see what it would take over.\n\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }
  const bool offer_adoption = answer.opened && answer.memories == 0;
  // The wizard starts from a clean set of options, but for the store: the command's own flags are
  // for one agent.
  auto model = setup::wizard::build_wizard_model(options->database_path.string(), offer_adoption,
                                                 std::move(answer.languages), std::move(*start));
  auto outcome = setup::wizard::run_setup_wizard(std::move(model), STDIN_FILENO, STDOUT_FILENO);
  if (!outcome) return std::unexpected(CliError(std::move(outcome.error())));
  // Each failed step already said why on its own line.
  return outcome->failed ? 1 : 0;
}

void say(const std::string& line) {
  const std::string text = "velto setup: " + util::escape_control_characters(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Installs the semantic model when it is missing. Never fails the command: without the model
// search still works by words, so what goes wrong here is only said on standard error.
void install_missing_model(const Cli& cli, bool dry_run) {
  auto dir = cli_data_dir(cli);
  if (!dir) return;
  // An unreadable settings file counts as empty: only an explicit false turns the model off.
  if (settings::load_settings(*dir).semantic_search == false) return;
  const auto status = semantic::semantic_model_status(*dir, store::model_dir_from_env());
  // A build that pins no model searches by words by design: nothing to install or to say.
  if (status.kind == semantic::ModelStatus::Kind::Verified || status.kind == semantic::ModelStatus::Kind::NotPinned)
    return;
  if (dry_run) {
    say(semantic::semantic_model_status_text(status) + " (not installing: dry run)");
    return;
  }
  // Nothing is fetched for a data directory the model could not go into.
  if (auto own = platform::require_own_directory(*dir); !own) {
    say("the semantic model was not installed: " + own.error().message);
    return;
  }
  const std::string base = semantic::model_download_url(std::nullopt);
  // A build that names no address of its own downloads nothing, so it announces nothing: the one
  // line says how to give an address.
  if (base.empty()) {
    say("the semantic model is not installed, so search works by words only: " +
        semantic::no_download_address_message());
    return;
  }
  say("installing the semantic search model (13 MB)...");
  auto installed = semantic::download_model_files(base, *dir);
  if (installed) {
    say("installed at " + platform::path_text(installed->directory));
    return;
  }
  std::string error = std::move(installed.error().message);
  if (installed.error().cause) error += ": " + *installed.error().cause;
  say("the semantic model was not installed (" + error +
      "); search works by words only until it is -- run `velto model install`, or `velto model install --from "
      "<directory>` without a network");
}

CliOutcome run_setup_flow(const Cli& cli, const Setup& command) {
  if (command.agent) {
    auto start = setup_options_for(cli);
    if (!start) return std::unexpected(std::move(start.error()));
    setup::SetupOptions options = std::move(*start);
    options.tools = command.tools;
    options.dry_run = command.dry_run;
    options.instructions = command.instructions;
    options.hooks = command.hooks;
    auto plan = command.uninstall ? setup::remove_agent(*command.agent, options)
                                  : setup::install_agent(*command.agent, options);
    if (!plan) return std::unexpected(from_setup(std::move(plan.error())));
    auto printed = print_json_value(setup::plan_to_json(*plan));
    if (!printed) return std::unexpected(std::move(printed.error()));
    return 0;
  }
  if (command.interactive || term::is_terminal(STDIN_FILENO, STDOUT_FILENO)) return run_wizard(cli);
  nlohmann::ordered_json listing{{"agents", setup::agents_as_json()}, {"ulvrax", nullptr}};
  if (auto offer = ulvrax_adoption_offer(cli)) listing["ulvrax"] = std::move(*offer);
  auto printed = print_json_value(listing);
  if (!printed) return std::unexpected(std::move(printed.error()));
  return 0;
}

}  // namespace

std::expected<setup::SetupOptions, CliError> setup_options_for(const Cli& cli) {
  setup::SetupOptions options;
  auto named = named_store(cli);
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named) options.store_arguments = {std::string((*named)->option), (*named)->path.string()};
  return options;
}

CliOutcome run_setup(const Cli& cli, const Setup& command) {
  if (command.language) {
    const std::string language(util::trim(*command.language));
    auto saved = save_setting(
        cli,
        [&](settings::Settings& s) {
          s.language = language.empty() ? std::nullopt : std::optional<std::string>(language);
        },
        language.empty() ? std::string("cleared the memory language")
                         : "saved the memory language " +
                               nlohmann::json(language).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        language.empty() ? ": each memory is now written in its conversation's language" : "");
    if (!saved) return std::unexpected(std::move(saved.error()));
  }
  if (command.context) {
    const auto size = settings::parse_context_size(*command.context);
    if (!size)
      return std::unexpected(
          CliError("unknown context size " +
                   nlohmann::json(*command.context).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                   ": expected slim, full or deep"));
    const auto limits = settings::context_limits(size);
    auto saved = save_setting(
        cli, [&](settings::Settings& s) { s.context_size = size; },
        "saved the context size " + std::string(settings::context_size_name(*size)) + " (" +
            std::to_string(limits.memories) + " memories a session)");
    if (!saved) return std::unexpected(std::move(saved.error()));
  }

  auto outcome = run_setup_flow(cli, command);
  if (outcome && !command.uninstall) install_missing_model(cli, command.dry_run);
  return outcome;
}

CliResult run_uninstall(const Cli& cli, const Uninstall& command) {
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  if (auto dir = database_data_dir(options->database_path); !dir) return std::unexpected(std::move(dir.error()));
  return remove_installation(options->database_path, !command.yes, command.keep_data, store_directory_of(cli));
}

setup::StoreDirectory store_directory_of(const Cli& cli) {
  return store_named_as_file(cli) ? setup::StoreDirectory::OfNamedFile : setup::StoreDirectory::DataDirectory;
}

CliResult remove_installation(const std::filesystem::path& database, bool dry_run, bool keep_data,
                              setup::StoreDirectory origin) {
  if (!dry_run) std::fputs("velto uninstall: started\n", stderr);
  setup::SetupOptions removal;
  removal.dry_run = dry_run;
  removal.keep_data = keep_data;
  const auto report = setup::uninstall_command(removal, database, origin);
  if (auto printed = print_json_value(setup::uninstall_report_json(report)); !printed) return printed;
  if (!dry_run && setup::uninstall_incomplete(report))
    return std::unexpected(CliError(std::string(setup::kNotRemovedCompletely)));
  return {};
}

}  // namespace velto::cli

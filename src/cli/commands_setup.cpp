#include <filesystem>
#include <cstdio>
#include <string>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/bootstrap.hpp"
#include "cli/run.hpp"
#include "settings/settings.hpp"
#include "setup/agents.hpp"
#include "setup/install.hpp"
#include "setup/uninstall.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

// Setup errors carry their causes as indented lines beneath the message.
CliError from_setup(const setup::SetupError& error) {
  std::vector<std::string> parts;
  std::string_view rest = error.message;
  for (;;) {
    const auto at = rest.find("\n  ");
    parts.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 3);
  }
  std::string message = std::move(parts.front());
  parts.erase(parts.begin());
  return CliError(std::move(message), std::move(parts));
}

CliError from_settings(settings::SettingsError error) {
  return CliError(std::move(error.message), std::move(error.causes));
}

CliResult save_setting(const Cli& cli, const auto& change) {
  auto dir = cli_data_dir(cli);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A first run of setup may come before any store made the data directory.
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  auto current = settings::read_settings_strict(*dir);
  if (!current) return std::unexpected(from_settings(std::move(current.error())));
  change(*current);
  if (auto saved = settings::save_settings(*dir, *current); !saved)
    return std::unexpected(from_settings(std::move(saved.error())));
  return {};
}

}  // namespace

CliResult run_setup(const Cli& cli, const Setup& command) {
  if (command.language) {
    const std::string language(util::trim(*command.language));
    auto saved = save_setting(cli, [&](settings::Settings& s) {
      s.language = language.empty() ? std::nullopt : std::optional<std::string>(language);
    });
    if (!saved) return saved;
  }
  if (command.context) {
    const auto size = settings::parse_context_size(*command.context);
    if (!size)
      return std::unexpected(CliError("unknown context size " +
                                      nlohmann::json(*command.context)
                                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                      ": expected slim, full or deep"));
    auto saved = save_setting(cli, [&](settings::Settings& s) { s.context_size = size; });
    if (!saved) return saved;
  }

  if (command.agent) {
    setup::SetupOptions options;
    options.tools = command.tools;
    options.dry_run = command.dry_run;
    options.instructions = command.instructions;
    options.hooks = command.hooks;
    auto plan = command.uninstall ? setup::remove_agent(*command.agent, options)
                                  : setup::install_agent(*command.agent, options);
    if (!plan) return std::unexpected(from_setup(plan.error()));
    return print_json_value(setup::plan_to_json(*plan));
  }
  if (command.interactive || (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1))
    return std::unexpected(CliError(
        "velto setup without an agent is not available in this build yet: it needs the setup wizard, which is not "
        "built yet; name an agent (velto setup AGENT) or run it without a terminal for the list"));
  // The adoption offer belongs to the import of another store, which this build does not have.
  nlohmann::ordered_json listing{{"agents", setup::agents_as_json()}, {"ulvrax", nullptr}};
  return print_json_value(listing);
}

CliResult run_uninstall(const Cli& cli, const Uninstall& command) {
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  if (auto dir = database_data_dir(options->database_path); !dir) return std::unexpected(std::move(dir.error()));
  if (command.yes) std::fputs("velto uninstall: started\n", stderr);
  setup::SetupOptions removal;
  removal.dry_run = !command.yes;
  removal.keep_data = command.keep_data;
  const auto report = setup::uninstall_command(removal, options->database_path);
  if (auto printed = print_json_value(setup::uninstall_report_json(report)); !printed) return printed;
  if (command.yes && setup::uninstall_incomplete(report))
    return std::unexpected(CliError(std::string(setup::kNotRemovedCompletely)));
  return {};
}

}  // namespace velto::cli

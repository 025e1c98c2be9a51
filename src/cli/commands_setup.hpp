#pragma once
// The setup and uninstall commands: wiring velto into agents, the wizard, the model step, and
// taking it all out again.

#include <expected>
#include <filesystem>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "setup/plan.hpp"
#include "setup/uninstall.hpp"

namespace velto::cli {

// What every setup step starts from: the store this run was pointed at (named_store), which the
// commands written into the agents name too, so their hooks and server reach the same store.
std::expected<setup::SetupOptions, CliError> setup_options_for(const Cli& cli);

CliOutcome run_setup(const Cli& cli, const Setup& command);
CliResult run_uninstall(const Cli& cli, const Uninstall& command);
// Whether the store's directory is the data directory velto was given, or the user's own one that
// --database named.
setup::StoreDirectory store_directory_of(const Cli& cli);
// What `uninstall` removes, as it does it; a dry run only reports.
CliResult remove_installation(const std::filesystem::path& database, bool dry_run, bool keep_data,
                              setup::StoreDirectory origin);

}  // namespace velto::cli

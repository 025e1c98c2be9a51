#pragma once
// The command dispatcher: the commands that need no store run at once; every other command gets
// its paths resolved and one store opened, and runs with it. Reports go to standard output,
// notices to standard error; the error that ends a run is left to the caller to print.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "search/notices.hpp"

namespace velto::store {
class Store;
}


namespace velto::cli {

CliOutcome run_cli(Cli cli);

// The runs of the command families, one file each.

// commands_project.cpp
CliResult run_current_project();

// commands_model.cpp
CliResult run_model(const Cli& cli, const ModelCommand& command);

// commands_memory.cpp
CliResult run_session_start(store::Store& store, const SessionStart& command);
CliResult run_session_end(store::Store& store, const SessionEnd& command);
CliResult run_save(store::Store& store, const Save& command);
CliResult run_consolidate(store::Store& store, const Consolidate& command);
CliResult run_prompt(store::Store& store, const Prompt& command);
CliResult run_delete(store::Store& store, const DeleteCommand& command);

// commands_read.cpp
CliResult run_search(store::Store& store, const Search& command);
CliResult run_recent(store::Store& store, const Recent& command);
CliResult run_timeline(store::Store& store, const Timeline& command);
CliResult run_context(store::Store& store, const Context& command);
using search::corrected_terms_hint;

// commands_projects.cpp
CliResult run_projects(store::Store& store, const ProjectsCommand& command);

// commands_doctor.cpp
// Exit status 1, with no error, after printing an unhealthy report.
CliOutcome run_doctor(store::Store& store, const Doctor& command);
CliResult run_stats(store::Store& store);
// Takes the store: a removal asked for inside the interface runs after the store has closed.
CliResult run_tui_command(store::Store store, const std::filesystem::path& database);

// commands_conflicts.cpp
CliResult run_conflicts(store::Store& store, const ConflictsCommand& command);

// commands_transfer.cpp
CliResult run_export(store::Store& store, const Export& command);
CliResult run_import(store::Store& store, const Import& command);
CliResult run_obsidian_export(store::Store& store, const ObsidianExport& command);
// import --from-ulvrax: runs before any store is opened and opens the target itself.
CliResult run_adoption(const Cli& cli, const Import& command);

// commands_serve.cpp
CliResult run_serve(store::Store& store, const std::filesystem::path& cloud_config, const Serve& command);

// commands_cloud.cpp
CliResult run_cloud_config(const Cli& cli, const CloudConfigCommand& command);
CliResult run_cloud_enroll(store::Store& store, const std::filesystem::path& cloud_config, const CloudEnroll& command);
// commands_cloud_sync.cpp
CliResult run_cloud_health(const Cli& cli, const CloudHealth& command);
CliResult run_cloud_sync(store::Store& store, const std::filesystem::path& cloud_config, const CloudSync& command);
CliResult run_cloud_status(store::Store& store, const std::filesystem::path& cloud_config);

// commands_setup.cpp
CliOutcome run_setup(const Cli& cli, const Setup& command);
CliResult run_uninstall(const Cli& cli, const Uninstall& command);
// What `uninstall` removes, as it does it; a dry run only reports.
CliResult remove_installation(const std::filesystem::path& database, bool dry_run, bool keep_data);

// commands_mcp.cpp
CliResult run_mcp(store::Store& store, const Mcp& command, const std::filesystem::path& cloud_config);

}  // namespace velto::cli

#pragma once
// The command dispatcher: the commands that need no store run at once; every other command gets
// its paths resolved and one store opened, and runs with it. Reports go to standard output,
// notices to standard error; the error that ends a run is left to the caller to print.

#include <filesystem>

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliOutcome run_cli(Cli cli);

// The runs of the command families, one file each.

// commands_project.cpp
CliResult run_current_project();

// commands_cloud.cpp
CliResult run_cloud_config(const Cli& cli, const CloudConfigCommand& command);
CliResult run_cloud_enroll(store::Store& store, const std::filesystem::path& cloud_config, const CloudEnroll& command);

}  // namespace velto::cli

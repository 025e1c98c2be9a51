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

namespace velto::store {
class Store;
}

namespace velto::cli {

CliOutcome run_cli(Cli cli);

}  // namespace velto::cli

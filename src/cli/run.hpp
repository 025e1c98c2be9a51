#pragma once
// The command dispatcher: runs the parsed command and returns the exit status.

#include "cli/commands.hpp"

namespace velto::cli {

int run_cli(Cli cli);

}  // namespace velto::cli

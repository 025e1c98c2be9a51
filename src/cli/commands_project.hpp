#pragma once
// current-project: which project the working directory belongs to.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::cli {

CliResult run_current_project();

}  // namespace velto::cli

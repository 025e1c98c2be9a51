#pragma once
// The hook command: the agent's payload on standard input, its answer on standard output.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::cli {

// Exit status 0 whenever an answer was printed; an error only when the store's paths cannot
// be resolved.
CliOutcome run_hook(const Cli& cli, const Hook& command);

}  // namespace velto::cli

#pragma once
// model install: the embedding model put where velto looks for it.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::cli {

CliResult run_model(const Cli& cli, const ModelCommand& command);

}  // namespace velto::cli

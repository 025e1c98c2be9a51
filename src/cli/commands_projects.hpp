#pragma once
// projects list, consolidate and prune.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_projects(store::Store& store, const ProjectsCommand& command);

}  // namespace velto::cli

#pragma once
// export, import (of a file, or the adoption of another database) and obsidian-export.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_export(store::Store& store, const Export& command);
CliResult run_import(store::Store& store, const Import& command);
CliResult run_obsidian_export(store::Store& store, const ObsidianExport& command);
// import --from-ulvrax: runs before any store is opened and opens the target itself.
CliResult run_adoption(const Cli& cli, const Import& command);

}  // namespace velto::cli

#pragma once
// The conflicts command: the relation listings, the scans and the parked pulled changes.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_conflicts(store::Store& store, const ConflictsCommand& command);

}  // namespace velto::cli

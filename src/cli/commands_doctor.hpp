#pragma once
// doctor and stats: the health report of the store, with its repairs, and the store's totals.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

// Exit status 1, with no error, after printing an unhealthy report.
CliOutcome run_doctor(store::Store& store, const Doctor& command);
CliResult run_stats(store::Store& store);

}  // namespace velto::cli

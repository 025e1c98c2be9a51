#pragma once
// The terminal interface command.

#include <filesystem>

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

// Takes the store: a removal asked for inside the interface runs after the store has closed.
CliResult run_tui_command(store::Store store, const std::filesystem::path& database);

}  // namespace velto::cli

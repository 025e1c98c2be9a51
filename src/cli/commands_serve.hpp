#pragma once
// The serve command: the local HTTP API over the memory server.

#include <filesystem>

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_serve(store::Store& store, const std::filesystem::path& cloud_config, const Serve& command);

}  // namespace velto::cli

#pragma once
// The cloud commands that report or reach the sync server: status, health and sync.

#include <filesystem>

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_cloud_health(const Cli& cli, const CloudHealth& command);
CliResult run_cloud_sync(store::Store& store, const std::filesystem::path& cloud_config, const CloudSync& command);
CliResult run_cloud_status(store::Store& store, const std::filesystem::path& cloud_config);

}  // namespace velto::cli

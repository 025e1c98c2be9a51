#pragma once
// The cloud commands that work on local state: config and enroll.

#include <filesystem>

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_cloud_config(const Cli& cli, const CloudConfigCommand& command);
CliResult run_cloud_enroll(store::Store& store, const std::filesystem::path& cloud_config, const CloudEnroll& command);

}  // namespace velto::cli

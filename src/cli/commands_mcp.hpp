#pragma once
// The mcp command: the MCP server on standard input and output.

#include <filesystem>

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_mcp(store::Store& store, const Mcp& command, const std::filesystem::path& cloud_config);

}  // namespace velto::cli

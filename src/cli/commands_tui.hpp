#pragma once
// The terminal interface command.

#include <filesystem>
#include <optional>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "platform/file_lock.hpp"
#include "setup/plan.hpp"
#include "setup/uninstall.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

// Takes the store and its in-use lock: a removal asked for inside the interface runs after
// both have been let go. Its Setup screen starts from `setup_options`.
CliResult run_tui_command(store::Store store, const std::filesystem::path& database,
                          std::optional<platform::FileLock> in_use, setup::SetupOptions setup_options,
                          setup::StoreDirectory origin);

}  // namespace velto::cli

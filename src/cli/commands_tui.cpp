#include "cli/commands_tui.hpp"

#include <utility>

#include "cli/commands_setup.hpp"
#include "tui/run.hpp"

namespace velto::cli {

CliResult run_tui_command(store::Store store, const std::filesystem::path& database,
                          std::optional<platform::FileLock> in_use, setup::SetupOptions setup_options,
                          setup::StoreDirectory origin) {
  auto uninstall = tui::run_tui(store, std::move(setup_options));
  if (!uninstall) return std::unexpected(CliError(std::move(uninstall.error())));
  if (!*uninstall) return {};
  // The removal deletes the data directory, so the store closes first; and it leaves a store
  // whose in-use lock someone holds, so this process lets go of its own.
  { store::Store closing = std::move(store); }
  in_use.reset();
  return remove_installation(database, false, false, origin);
}

}  // namespace velto::cli

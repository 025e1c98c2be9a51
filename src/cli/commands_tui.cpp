#include "cli/commands_tui.hpp"

#include <utility>

#include "cli/commands_setup.hpp"
#include "tui/run.hpp"

namespace velto::cli {

CliResult run_tui_command(store::Store store, const std::filesystem::path& database) {
  auto uninstall = tui::run_tui(store);
  if (!uninstall) return std::unexpected(CliError(std::move(uninstall.error())));
  if (!*uninstall) return {};
  // The removal deletes the data directory, so the store closes first.
  { store::Store closing = std::move(store); }
  return remove_installation(database, false, false);
}

}  // namespace velto::cli

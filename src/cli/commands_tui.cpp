#include "cli/run.hpp"
#include "tui/run.hpp"

namespace velto::cli {

CliResult run_tui_command(store::Store& store) {
  auto uninstall = tui::run_tui(store);
  if (!uninstall) return std::unexpected(CliError(std::move(uninstall.error())));
  // The interface offers no uninstall until agent setup is in this build, so a true cannot come back.
  return {};
}

}  // namespace velto::cli

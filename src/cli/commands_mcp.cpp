#include "cli/commands_mcp.hpp"

#include <memory>
#include <utility>

#include "cli/report.hpp"
#include "cli/workers.hpp"
#include "hooks/spool_replay.hpp"
#include "mcp/stdio.hpp"
#include "store/store.hpp"

namespace velto::cli {

namespace {

CliResult serve_session(store::Store& store, const Mcp& command) {
  auto shared = std::make_shared<mcp::SharedStore>(store);
  auto served = mcp::serve_stdio(shared, mcp::ServerOptions{command.project, command.tools});
  if (!served) return std::unexpected(CliError(std::move(served.error())));
  return {};
}

}  // namespace

CliResult run_mcp(store::Store& store, const Mcp& command, const std::filesystem::path& cloud_config) {
  // A store that cannot be written here is served for reading alone: the spool stays for a process
  // that can store it, and no worker that writes starts. A bad cloud.json is refused all the same.
  if (store.write_block() != store::WriteBlock::None) {
    if (auto config = read_autosync_config(cloud_config); !config) return std::unexpected(std::move(config.error()));
    return serve_session(store, command);
  }
  auto autosync = spawn_autosync_thread(store.options(), cloud_config);
  if (!autosync) return std::unexpected(std::move(autosync.error()));
  // Captures the hooks kept while the store was busy are stored before the first message;
  // a replay that fails or runs out of time is left for the next one.
  if (auto drained = hooks::drain_hook_spool(store, store::busy_deadline(store)); drained.unreadable)
    notice("mcp", *drained.unreadable);
  auto backfill = spawn_backfill_thread(store.options());
  if (!backfill) return std::unexpected(std::move(backfill.error()));
  // Kept until the keeper has stopped: the server's commits leave their checkpoints to it.
  const std::shared_ptr<store::LogGrowth> growth = watch_log_growth(store);
  auto checkpoints = spawn_checkpoint_thread(store.options(), growth);
  if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));

  auto served = serve_session(store, command);

  if (*autosync) stop_background_worker(std::move(**autosync));
  stop_backfill_worker(std::move(*backfill));
  stop_checkpoint_worker(std::move(*checkpoints));
  return served;
}

}  // namespace velto::cli

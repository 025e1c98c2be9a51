// The cloud commands that report or reach the sync server: status (local state only), health
// and sync (one pass of the autosync tick in the foreground).

#include "cli/commands_cloud_sync.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/bootstrap.hpp"
#include "cli/report.hpp"
#include "cli/resolve.hpp"
#include "cloud/autosync.hpp"
#include "cloud/config.hpp"
#include "memory/review.hpp"
#include "rules/normalize.hpp"
#include "sync/enrollment.hpp"
#include "sync/push_queue.hpp"
#include "sync/target.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace fs = std::filesystem;

namespace {

// Each command here gathers its settings, calls into the cloud or sync code, and prints one JSON
// value when it succeeds. Health uses no store: it loads the config and queries the server. Sync
// merges command-line values over the config, builds a worker on the store, runs a tick and prints
// the worker's status. Status combines the config with figures read from the store. Errors from
// the lower layers are turned into CliError on the way out, and remarks go through notice, apart
// from the JSON.
constexpr std::string_view kTarget = "cloud";

// Returns the config as the file gives it; command-line values are laid over it later, by
// resolved. A load error keeps its cause as the single entry of the CliError's cause list.
std::expected<cloud::ClientConfig, CliError> load_effective(const fs::path& path) {
  auto config = cloud::load_cloud_config(path);
  if (!config) return std::unexpected(CliError(std::move(config.error().message), {std::move(config.error().cause)}));
  return std::move(*config);
}

// A blank value counts as not given: a server of two spaces falls back to the configured one. The
// result can still be blank when the config is too, so callers that need a value must test it.
std::string resolved(const std::optional<Text>& given, const std::string& configured) {
  return given && !util::is_blank(*given) ? *given : configured;
}

CliError remote_failure(const cloud::RemoteError& e) { return CliError(e.message()); }

// The cause is optional, and without one the list stays empty instead of holding an empty entry.
CliError autosync_failure(const cloud::AutosyncError& e) {
  std::vector<std::string> causes;
  if (e.cause) causes.push_back(*e.cause);
  return CliError(e.message(), std::move(causes));
}

// Changes set aside raise only a count in the report, which reads healthy all the same: a line on
// standard error says so while any are kept.
void notice_set_aside(std::string_view command, std::int64_t dead) {
  if (dead > 0) notice(command, sync::set_aside_notice(dead));
}

// The target's row, made when missing; on a store that cannot be written, the row as it is, or as
// it would be made (idle, nothing sent or pulled).
std::expected<sync::SyncTargetState, store::StoreError> status_target(store::Store& store) {
  // ensure_sync_target may have to create the row, so it is called only when nothing blocks
  // writing.
  if (store.write_block() == store::WriteBlock::None) return sync::ensure_sync_target(store, kTarget);
  auto found = sync::get_sync_target_state(store, kTarget);
  // The result nests an optional in an expected: the outer test catches a failed read, the inner
  // one tells a stored row from a missing one.
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  // This row lives only in memory. Fields not set here keep their defaults.
  sync::SyncTargetState made;
  made.target_key = std::string(kTarget);
  made.lifecycle = std::string(sync::kLifecycleIdle);
  made.updated_at = memory::store_time_now();
  return made;
}

}  // namespace

CliResult run_cloud_health(const Cli& cli, const CloudHealth& command) {
  auto data_dir = cli_data_dir(cli);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  auto config = load_effective(cloud::cloud_config_path(*data_dir));
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string server = resolved(command.server, config->server);
  if (util::is_blank(server))
    return std::unexpected(
        CliError("no cloud server configured; pass --server URL or run: velto cloud config set --server URL"));
  // A blank token is handed on to the validation here, whereas sync refuses it beforehand.
  auto client = cloud::validate_cloud_server_url(server, resolved(command.token, config->token));
  if (!client) return std::unexpected(remote_failure(client.error()));
  auto health = cloud::fetch_server_health(*client);
  if (!health) return std::unexpected(remote_failure(health.error()));
  return print_json_value(*health);
}

// Settings are checked in the order server, token, projects, and the first one missing is the one
// reported. All of this happens before the client and worker are built, so a missing setting ends
// the command before the tick.
CliResult run_cloud_sync(store::Store& store, const fs::path& cloud_config, const CloudSync& command) {
  auto config = load_effective(cloud_config);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string server = resolved(command.server, config->server);
  const std::string token = resolved(command.token, config->token);
  // A project named on the command line replaces the configured list and is not added to it: with
  // a and b configured, asking for c leaves only c.
  std::vector<std::string> projects = config->projects;
  if (command.project) {
    // A blank name would replicate nothing and report a sync that ran.
    projects = {rules::normalize_project_name(*command.project)};
    // The test runs on the normalized name, so input that normalizes to nothing is refused too.
    if (projects.front().empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
  }
  if (util::is_blank(server))
    return std::unexpected(CliError("no cloud server configured; run: velto cloud config set --server URL"));
  if (util::is_blank(token))
    return std::unexpected(CliError("no cloud token configured; run: velto cloud config set --token TOKEN"));
  // Only the configured list can be empty at this point, since a named project leaves exactly one
  // entry.
  if (projects.empty())
    return std::unexpected(CliError("no cloud projects configured; run: velto cloud enroll --project NAME"));
  auto client = cloud::validate_cloud_server_url(server, token);
  if (!client) return std::unexpected(remote_failure(client.error()));
  auto options = cloud::default_autosync_options();
  options.allowed_projects = std::move(projects);
  // The project asked for alone, whatever else is enrolled or configured.
  options.push_enrolled_projects = !command.project;
  auto worker = cloud::new_autosync_worker(store, std::move(*client), std::move(options));
  if (!worker) return std::unexpected(autosync_failure(worker.error()));
  // A failed tick is not returned at once. The status may already hold replaced edits or future
  // copies, and the notices below must still tell the user about them.
  auto tick = cloud::run_autosync_tick(*worker);
  // Unlike the notices after it, this one is given only when the tick succeeded.
  if (tick && worker->status.pull_bounded) notice("cloud sync", cloud::pull_bound_notice(worker->options));
  if (worker->status.replaced_local_edits > 0)
    notice("cloud sync", cloud::replaced_edits_notice(worker->status.replaced_local_edits));
  if (worker->status.future_copies > 0) notice("cloud sync", cloud::future_copies_notice(worker->status.future_copies));
  // A failed count is passed over, because only this notice depends on it and it should not hide
  // the tick's own result.
  if (auto counts = sync::count_deferred_mutations(store)) notice_set_aside("cloud sync", counts->dead);
  if (!tick) return std::unexpected(autosync_failure(tick.error()));
  return print_json_value(cloud::autosync_status_json(worker->status));
}

// All reads must succeed before the report is begun, so a store error yields no partial JSON. The
// first of them may write, as it creates the target's row on a writable store.
CliResult run_cloud_status(store::Store& store, const fs::path& cloud_config) {
  auto config = load_effective(cloud_config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto state = lift(status_target(store));
  if (!state) return std::unexpected(std::move(state.error()));
  auto counts = lift(sync::count_deferred_mutations(store));
  if (!counts) return std::unexpected(std::move(counts.error()));
  auto enrolled = lift(sync::enrolled_projects(store));
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  auto pending = lift(sync::count_pending_mutations(store, kTarget));
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto since = lift(sync::oldest_pending_mutation_at(store, kTarget));
  if (!since) return std::unexpected(std::move(since.error()));
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["config"] = cloud::cloud_config_summary(*config);
  report["enrolled_projects"] = *enrolled;
  report["pending_mutations"] = *pending;
  // The first dereference reaches the optional, the second its value; with no pending time the
  // report holds null, so the key is present either way.
  report["pending_since"] = *since ? nlohmann::ordered_json(**since) : nlohmann::ordered_json(nullptr);
  report["target"] = sync::sync_target_state_json(*state);
  report["deferred_count"] = counts->deferred;
  report["dead_count"] = counts->dead;
  // The print result is kept so that the notice follows the report and is still given if printing
  // failed.
  auto printed = print_json_value(report);
  notice_set_aside("cloud status", counts->dead);
  return printed;
}

}  // namespace velto::cli

#include "cli/run.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/bootstrap.hpp"
#include "cli/commands_cloud.hpp"
#include "cli/commands_cloud_sync.hpp"
#include "cli/commands_conflicts.hpp"
#include "cli/commands_doctor.hpp"
#include "cli/commands_hook.hpp"
#include "cli/commands_mcp.hpp"
#include "cli/commands_memory.hpp"
#include "cli/commands_model.hpp"
#include "cli/commands_project.hpp"
#include "cli/commands_projects.hpp"
#include "cli/commands_read.hpp"
#include "cli/commands_serve.hpp"
#include "cli/commands_setup.hpp"
#include "cli/commands_transfer.hpp"
#include "cli/commands_tui.hpp"
#include "cloud/config.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/place.hpp"
#include "store/in_use.hpp"
#include "store/store.hpp"
#include "util/escape.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] std::string unavailable(const Commands& command, std::string_view what) {
  return "velto " + command_path(command) + " is not available in this build yet: it needs " + std::string(what) +
         ", which is not built yet";
}

// Why this build cannot run the command, for the commands whose work it does not have yet.
std::optional<std::string> unavailable_line(const Commands&) { return std::nullopt; }

bool is_stateless(const Commands& command) {
  if (std::holds_alternative<CurrentProject>(command) || std::holds_alternative<Model>(command) ||
      std::holds_alternative<Setup>(command) || std::holds_alternative<Uninstall>(command))
    return true;
  if (const auto* import = std::get_if<Import>(&command)) return import->from_ulvrax;
  if (const auto* cloud = std::get_if<Cloud>(&command)) {
    const auto& sub = cloud->command.command;
    return std::holds_alternative<CloudCommand::Health>(sub) || std::holds_alternative<CloudCommand::Config>(sub);
  }
  return false;
}

CliOutcome done(CliResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return 0;
}

CliOutcome run_stateless(const Cli& cli) {
  if (std::holds_alternative<CurrentProject>(cli.command)) return done(run_current_project());
  if (const auto* setup = std::get_if<Setup>(&cli.command)) return run_setup(cli, *setup);
  if (const auto* uninstall = std::get_if<Uninstall>(&cli.command)) return done(run_uninstall(cli, *uninstall));
  if (const auto* import = std::get_if<Import>(&cli.command)) return done(run_adoption(cli, *import));
  if (const auto* model = std::get_if<Model>(&cli.command)) return done(run_model(cli, model->command));
  if (const auto* cloud = std::get_if<Cloud>(&cli.command)) {
    if (const auto* config = std::get_if<CloudCommand::Config>(&cloud->command.command))
      return done(run_cloud_config(cli, config->command));
    if (const auto* health = std::get_if<CloudCommand::Health>(&cloud->command.command))
      return done(run_cloud_health(cli, *health));
  }
  // Only commands that unavailable_line lets through reach here.
  std::abort();
}

// How a command uses the data directory before any store is opened, or without one.
enum class PlaceUse : std::uint8_t {
  // It answers for the place itself: the hook always answers its agent, and uninstall reports
  // what it kept.
  OwnChecks,
  Reads,
  // It writes a file of its own there (settings, the sync configuration, the model, an adopted store).
  Writes,
};

PlaceUse place_use(const Commands& command) {
  if (std::holds_alternative<Hook>(command) || std::holds_alternative<Uninstall>(command)) return PlaceUse::OwnChecks;
  if (std::holds_alternative<Model>(command)) return PlaceUse::Writes;
  if (const auto* setup = std::get_if<Setup>(&command))
    return setup->language || setup->context ? PlaceUse::Writes : PlaceUse::Reads;
  if (const auto* import = std::get_if<Import>(&command))
    return import->from_ulvrax && !import->dry_run ? PlaceUse::Writes : PlaceUse::Reads;
  if (const auto* cloud = std::get_if<Cloud>(&command)) {
    if (const auto* config = std::get_if<CloudCommand::Config>(&cloud->command.command))
      return std::holds_alternative<CloudConfigCommand::Show>(config->command.command) ? PlaceUse::Reads
                                                                                       : PlaceUse::Writes;
  }
  return PlaceUse::Reads;
}

// Nothing of the user's goes where another user could plant or change the store's files, and
// nothing is written into another user's data directory; a command that opens the store leaves
// the second to the open, which reads another user's store without writing it.
std::expected<platform::PlaceCheck, CliError> check_place(const Cli& cli) {
  if (std::holds_alternative<CurrentProject>(cli.command)) return platform::PlaceCheck{};
  const PlaceUse use = place_use(cli.command);
  if (use == PlaceUse::OwnChecks) return platform::PlaceCheck{};
  // A path that cannot be resolved is the command's own error to give.
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return platform::PlaceCheck{};
  platform::PlaceCheck place =
      platform::check_store_place(platform::parent_dir(options->database_path), options->database_path);
  if (place.refused) return std::unexpected(CliError(place.refused->message()));
  if (use == PlaceUse::Writes) {
    if (const auto& left_alone = place.not_owned ? place.not_owned : place.readable)
      return std::unexpected(CliError(left_alone->message()));
  }
  return place;
}

// Per-run state of a command that needs the store, released in reverse order.
struct Bootstrap {
  store::StoreOptions options;
  fs::path data_dir;
  fs::path cloud_config;
};

std::expected<Bootstrap, CliError> bootstrap(const Cli& cli) {
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  auto data_dir = database_data_dir(options->database_path);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  fs::path cloud_config = cloud::cloud_config_path(*data_dir);
  return Bootstrap{std::move(*options), std::move(*data_dir), std::move(cloud_config)};
}

// The commands that keep the store open for as long as a user or an agent works with them.
std::optional<store::StoreUser> long_running_user(const Commands& command) {
  if (std::holds_alternative<Mcp>(command)) return store::StoreUser::Mcp;
  if (std::holds_alternative<Serve>(command)) return store::StoreUser::Serve;
  if (std::holds_alternative<Tui>(command)) return store::StoreUser::Tui;
  return std::nullopt;
}

// The commands that only read the store: where it cannot be written they still run, on a store
// opened without writing to it. A doctor that repairs writes, and so does a replay of the parked
// changes.
bool only_reads(const Commands& command) {
  if (std::holds_alternative<Search>(command) || std::holds_alternative<Recent>(command) ||
      std::holds_alternative<Timeline>(command) || std::holds_alternative<Context>(command) ||
      std::holds_alternative<Stats>(command) || std::holds_alternative<Export>(command) ||
      std::holds_alternative<ObsidianExport>(command) || std::holds_alternative<Tui>(command))
    return true;
  if (const auto* projects = std::get_if<Projects>(&command))
    return std::holds_alternative<ProjectsCommand::List>(projects->command.command);
  if (const auto* doctor = std::get_if<Doctor>(&command)) return !doctor->repair;
  if (const auto* conflicts = std::get_if<Conflicts>(&command)) {
    const auto& sub = conflicts->command.command;
    if (const auto* deferred = std::get_if<ConflictsCommand::Deferred>(&sub)) return !deferred->replay;
    // A scan writes only when it applies its pairs or judges them; its count and its plan only read.
    if (const auto* scan = std::get_if<ConflictsCommand::Scan>(&sub)) {
      const bool judged = scan->semantic && !util::is_blank(*scan->semantic);
      return judged ? !scan->yes : !scan->apply;
    }
    return true;
  }
  if (const auto* cloud = std::get_if<Cloud>(&command))
    return std::holds_alternative<CloudCommand::Status>(cloud->command.command);
  return false;
}

// The servers: where the store cannot be written they still serve what only reads, and every
// tool that writes answers that nothing was changed.
bool serves_reads_alone(const Commands& command) {
  return std::holds_alternative<Mcp>(command) || std::holds_alternative<Serve>(command);
}

// Said once, on standard error, so that standard output stays the command's answer.
void say_write_block(const store::Store& store) {
  // A path is the user's own text, and may hold what a terminal would obey.
  const std::string place = util::escape_control_characters(platform::path_text(store.options().database_path));
  switch (store.write_block()) {
    case store::WriteBlock::None:
      return;
    case store::WriteBlock::ReadOnly:
      fmt::print(stderr, "velto: the store {} is read-only here, so it is read without being written\n", place);
      return;
    case store::WriteBlock::DiskFull:
      fmt::print(stderr,
                 "velto: the disk holding the store {} is full, so it is read without being written; free some "
                 "space on it before saving\n",
                 place);
      return;
    case store::WriteBlock::NotOwned: {
      // Looked at again for what to say: the store may be this user's, yet open to others.
      const platform::PlaceCheck check = platform::check_store_place(
          platform::parent_dir(store.options().database_path), store.options().database_path);
      if (check.not_owned || !check.readable)
        fmt::print(stderr, "velto: the store {} belongs to another user, so it is read without being written\n", place);
      if (check.readable)
        fmt::print(stderr, "velto: warning: {}\n", util::escape_control_characters(check.readable->message()));
      return;
    }
  }
}

CliOutcome run_with_store(const Cli& cli, store::Store& store, const Bootstrap& run) {
  const Commands& command = cli.command;
  if (const auto* c = std::get_if<SessionStart>(&command)) return done(run_session_start(store, *c));
  if (const auto* c = std::get_if<SessionEnd>(&command)) return done(run_session_end(store, *c));
  if (const auto* c = std::get_if<Save>(&command)) return done(run_save(store, *c));
  if (const auto* c = std::get_if<Consolidate>(&command)) return done(run_consolidate(store, *c));
  if (const auto* c = std::get_if<Search>(&command)) return done(run_search(store, *c));
  if (const auto* c = std::get_if<Prompt>(&command)) return done(run_prompt(store, *c));
  if (const auto* c = std::get_if<Recent>(&command)) return done(run_recent(store, *c));
  if (const auto* c = std::get_if<Timeline>(&command)) return done(run_timeline(store, *c));
  if (const auto* c = std::get_if<Context>(&command)) return done(run_context(store, *c));
  if (const auto* c = std::get_if<Delete>(&command)) return done(run_delete(store, c->command));
  if (const auto* c = std::get_if<Projects>(&command)) return done(run_projects(store, c->command));
  if (const auto* c = std::get_if<Doctor>(&command)) return run_doctor(store, *c);
  if (std::holds_alternative<Stats>(command)) return done(run_stats(store));
  if (const auto* c = std::get_if<Conflicts>(&command)) return done(run_conflicts(store, c->command));
  if (const auto* c = std::get_if<Export>(&command)) return done(run_export(store, *c));
  if (const auto* c = std::get_if<Import>(&command)) return done(run_import(store, *c));
  if (const auto* c = std::get_if<ObsidianExport>(&command)) return done(run_obsidian_export(store, *c));
  if (const auto* c = std::get_if<Serve>(&command)) return done(run_serve(store, run.cloud_config, *c));
  if (const auto* c = std::get_if<Mcp>(&command)) return done(run_mcp(store, *c, run.cloud_config));
  if (const auto* cloud = std::get_if<Cloud>(&command)) {
    if (const auto* enroll = std::get_if<CloudCommand::Enroll>(&cloud->command.command))
      return done(run_cloud_enroll(store, run.cloud_config, *enroll));
    if (const auto* sync = std::get_if<CloudCommand::Sync>(&cloud->command.command))
      return done(run_cloud_sync(store, run.cloud_config, *sync));
    if (std::holds_alternative<CloudCommand::Status>(cloud->command.command))
      return done(run_cloud_status(store, run.cloud_config));
  }
  // Only commands that unavailable_line lets through reach here.
  std::abort();
}

}  // namespace

CliOutcome run_cli(Cli cli) {
  // The commands whose work is not in this build stop before anything is resolved or opened.
  if (auto line = unavailable_line(cli.command)) return std::unexpected(CliError(std::move(*line)));
  auto place = check_place(cli);
  if (!place) return std::unexpected(std::move(place.error()));
  if (is_stateless(cli.command)) return run_stateless(cli);
  // The hook answers its agent even when the store cannot be opened.
  if (const auto* hook = std::get_if<Hook>(&cli.command)) return run_hook(cli, *hook);

  auto run = bootstrap(cli);
  if (!run) return std::unexpected(std::move(run.error()));
  // Taken before the store opens and held until it has closed (it is declared first), so an
  // uninstall meanwhile keeps the store instead of deleting it under this process.
  // Another user's store is only read, and its lock file is not made: that lock is for the
  // uninstall of the store's owner.
  std::optional<platform::FileLock> in_use;
  if (auto user = long_running_user(cli.command); user && !place->not_owned && !place->readable) {
    auto held = store::hold_store_in_use(run->options.database_path, *user, run->options.busy_timeout);
    if (!held)
      return std::unexpected(
          CliError::from_store(std::move(held.error())).with_context(std::string(kOpenStoreContext)));
    in_use = std::move(*held);
  }
  run->options.read_only_when_unwritable = only_reads(cli.command) || serves_reads_alone(cli.command);
  auto store = store::open_store(run->options);
  if (!store)
    return std::unexpected(CliError::from_store(std::move(store.error())).with_context(std::string(kOpenStoreContext)));
  say_write_block(*store);
  if (std::holds_alternative<Tui>(cli.command)) {
    auto setup_options = setup_options_for(cli);
    if (!setup_options) return std::unexpected(std::move(setup_options.error()));
    return done(run_tui_command(std::move(*store), run->options.database_path, std::move(in_use),
                                std::move(*setup_options), store_directory_of(cli)));
  }
  return run_with_store(cli, *store, *run);
}

}  // namespace velto::cli

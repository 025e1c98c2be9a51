#include "cli/run.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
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
#include "store/place_check.hpp"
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

CliOutcome done(CliResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return 0;
}

// Nothing of the user's goes where another user could plant or change the store's files, and
// nothing is written into another user's data directory; a command that opens the store leaves
// the second to the open, which reads another user's store without writing it, and goes by this
// look rather than looking again. None when the command looks for itself, or at nothing.
std::expected<std::shared_ptr<const store::StorePlace>, CliError> check_place(const Cli& cli) {
  const PlaceUse use = command_row(cli.command).place.of(cli.command);
  if (use == PlaceUse::None || use == PlaceUse::OwnChecks) return nullptr;
  // A path that cannot be resolved is the command's own error to give.
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return nullptr;
  const fs::path data_dir = platform::parent_dir(options->database_path);
  auto looked = store::look_at_place(options->database_path);
  const platform::PlaceCheck& place = looked->check;
  if (place.refused) return std::unexpected(CliError(place.refused->message()));
  // Said once, with the ways out: the open would give only the system's words, cause and all.
  if (auto blocked = unmakeable_data_dir(data_dir)) return std::unexpected(CliError(std::move(*blocked)));
  if (use == PlaceUse::Writes) {
    if (const auto& left_alone = place.not_owned ? place.not_owned : place.readable)
      return std::unexpected(CliError(left_alone->message()));
  }
  return looked;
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
      // What the open's look found: the store may be this user's, yet open to others.
      const platform::PlaceCheck& check = store.options().place->check;
      if (check.not_owned || !check.readable)
        fmt::print(stderr, "velto: the store {} belongs to another user, so it is read without being written\n", place);
      if (check.readable)
        fmt::print(stderr, "velto: warning: {}\n", util::escape_control_characters(check.readable->message()));
      return;
    }
  }
}

// What a command runs with: the opened store, its paths and its in-use lock when its row takes a
// store, none of them otherwise.
struct Run {
  const Cli& cli;
  store::Store* store_taken = nullptr;
  const Bootstrap* bootstrapped = nullptr;
  std::optional<platform::FileLock>* in_use = nullptr;

  // Only a command whose row takes the store runs with one.
  store::Store& opened() const {
    if (store_taken == nullptr) std::abort();
    return *store_taken;
  }
  const Bootstrap& paths() const {
    if (bootstrapped == nullptr) std::abort();
    return *bootstrapped;
  }
};

// One body per command, and per member of a group; a command without one does not compile.
CliOutcome run_command(const Run& run, const SessionStart& c) { return done(run_session_start(run.opened(), c)); }
CliOutcome run_command(const Run& run, const SessionEnd& c) { return done(run_session_end(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Save& c) { return done(run_save(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Consolidate& c) { return done(run_consolidate(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Search& c) { return done(run_search(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Prompt& c) { return done(run_prompt(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Recent& c) { return done(run_recent(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Delete& c) { return done(run_delete(run.opened(), c.command)); }
CliOutcome run_command(const Run& run, const Projects& c) { return done(run_projects(run.opened(), c.command)); }
CliOutcome run_command(const Run& run, const Timeline& c) { return done(run_timeline(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Context& c) { return done(run_context(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Doctor& c) { return run_doctor(run.opened(), c); }
CliOutcome run_command(const Run& run, const Conflicts& c) { return done(run_conflicts(run.opened(), c.command)); }
CliOutcome run_command(const Run& run, const Export& c) { return done(run_export(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Import& c) {
  // The adoption makes the store itself, so its row opens none.
  if (c.from_ulvrax) return done(run_adoption(run.cli, c));
  return done(run_import(run.opened(), c));
}
CliOutcome run_command(const Run& run, const ObsidianExport& c) { return done(run_obsidian_export(run.opened(), c)); }
CliOutcome run_command(const Run& run, const Stats&) { return done(run_stats(run.opened())); }
CliOutcome run_command(const Run& run, const Serve& c) {
  return done(run_serve(run.opened(), run.paths().cloud_config, c));
}
CliOutcome run_command(const Run& run, const Mcp& c) {
  return done(run_mcp(run.opened(), c, run.paths().cloud_config));
}
// The interface keeps the store, and the in-use lock beside it, for as long as it runs.
CliOutcome run_command(const Run& run, const Tui&) {
  if (run.in_use == nullptr) std::abort();
  auto setup_options = setup_options_for(run.cli);
  if (!setup_options) return std::unexpected(std::move(setup_options.error()));
  return done(run_tui_command(std::move(run.opened()), run.paths().options.database_path, std::move(*run.in_use),
                              std::move(*setup_options), store_directory_of(run.cli)));
}
CliOutcome run_command(const Run& run, const Hook& c) { return run_hook(run.cli, c); }
CliOutcome run_command(const Run& run, const Setup& c) { return run_setup(run.cli, c); }
CliOutcome run_command(const Run& run, const Uninstall& c) { return done(run_uninstall(run.cli, c)); }
CliOutcome run_command(const Run& run, const CloudCommand::Health& c) { return done(run_cloud_health(run.cli, c)); }
CliOutcome run_command(const Run& run, const CloudCommand::Sync& c) {
  return done(run_cloud_sync(run.opened(), run.paths().cloud_config, c));
}
CliOutcome run_command(const Run& run, const CloudCommand::Config& c) {
  return done(run_cloud_config(run.cli, c.command));
}
CliOutcome run_command(const Run& run, const CloudCommand::Status&) {
  return done(run_cloud_status(run.opened(), run.paths().cloud_config));
}
CliOutcome run_command(const Run& run, const CloudCommand::Enroll& c) {
  return done(run_cloud_enroll(run.opened(), run.paths().cloud_config, c));
}
CliOutcome run_command(const Run& run, const Cloud& c) {
  return std::visit([&run](const auto& sub) { return run_command(run, sub); }, c.command.command);
}
CliOutcome run_command(const Run&, const CurrentProject&) { return done(run_current_project()); }
CliOutcome run_command(const Run& run, const Model& c) { return done(run_model(run.cli, c.command)); }

CliOutcome dispatch(const Run& run) {
  return std::visit([&run](const auto& command) { return run_command(run, command); }, run.cli.command);
}

}  // namespace

CliOutcome run_cli(Cli cli) {
  // The commands whose work is not in this build stop before anything is resolved or opened.
  if (auto line = unavailable_line(cli.command)) return std::unexpected(CliError(std::move(*line)));
  auto place = check_place(cli);
  if (!place) return std::unexpected(std::move(place.error()));
  const CommandRow& row = command_row(cli.command);
  const StoreUse use = row.store.of(cli.command);
  if (use == StoreUse::None || use == StoreUse::Own) return dispatch(Run{.cli = cli});

  auto run = bootstrap(cli);
  if (!run) return std::unexpected(std::move(run.error()));
  // Taken before the store opens and held until it has closed (it is declared first), so an
  // uninstall meanwhile keeps the store instead of deleting it under this process.
  // Another user's store is only read, and its lock file is not made: that lock is for the
  // uninstall of the store's owner.
  std::optional<platform::FileLock> in_use;
  const bool left_alone = *place && ((*place)->check.not_owned || (*place)->check.readable);
  if (row.stays && !left_alone) {
    auto held = store::hold_store_in_use(run->options.database_path, *row.stays, run->options.busy_timeout);
    if (!held)
      return std::unexpected(
          CliError::from_store(std::move(held.error())).with_context(std::string(kOpenStoreContext)));
    in_use = std::move(*held);
  }
  run->options.read_only_when_unwritable = use == StoreUse::Reads || use == StoreUse::Serves;
  run->options.place = std::move(*place);
  auto store = store::open_store(run->options);
  if (!store)
    return std::unexpected(CliError::from_store(std::move(store.error())).with_context(std::string(kOpenStoreContext)));
  say_write_block(*store);
  return dispatch(Run{.cli = cli, .store_taken = &*store, .bootstrapped = &*run, .in_use = &in_use});
}

}  // namespace velto::cli

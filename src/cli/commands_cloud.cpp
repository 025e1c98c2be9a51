// The cloud commands that work on local state: cloud.json (config show, set, clear) and which
// projects take part in sync (enroll). The token is never printed: every report carries the
// configuration's summary, which says only whether one is set.

#include "cli/commands_cloud.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/bootstrap.hpp"
#include "cli/resolve.hpp"
#include "cloud/config.hpp"
#include "cloud/remote.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "rules/normalize.hpp"
#include "store/store.hpp"
#include "sync/enrollment.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::cli {

namespace fs = std::filesystem;

namespace {

CliError config_error(cloud::CloudConfigError error) {
  return CliError(std::move(error.message), {std::move(error.cause)});
}

std::expected<cloud::ClientConfig, CliError> load_effective(const fs::path& path) {
  auto config = cloud::load_cloud_config(path);
  if (!config) return std::unexpected(config_error(std::move(config.error())));
  return std::move(*config);
}

// The record to write back: what the file holds, normalised, with a blank server filled from
// VELTO_CLOUD_SERVER (`server_from_env` then set, when given). The token is never taken from the
// environment here, so a secret kept in a variable does not end up in a file.
std::expected<cloud::ClientConfig, CliError> load_for_writing(const fs::path& path, bool* server_from_env = nullptr) {
  auto config = cloud::read_cloud_config_file(path);
  if (!config) return std::unexpected(config_error(std::move(config.error())));
  if (util::is_blank(config->server)) {
    auto server = platform::non_empty_env("VELTO_CLOUD_SERVER");
    if (server && util::is_valid_utf8(*server)) {
      config->server = std::move(*server);
      if (server_from_env) *server_from_env = true;
    }
  }
  cloud::normalize_cloud_config(*config);
  return std::move(*config);
}

CliResult save(const fs::path& path, const cloud::ClientConfig& config) {
  auto saved = cloud::save_cloud_config(path, config);
  if (!saved) return std::unexpected(config_error(std::move(saved.error())));
  return {};
}

CliResult config_show(const fs::path& path) {
  auto config = load_effective(path);
  if (!config) return std::unexpected(std::move(config.error()));
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["path"] = platform::path_text(path);
  report["exists"] = exists;
  report["config"] = cloud::cloud_config_summary(*config);
  return print_json_value(report);
}

CliResult enroll_configured_projects(const Cli& cli, const std::vector<std::string>& projects);

// The store's enrolled set made equal to the canonical names of the list: the others are
// unenrolled, then each name is enrolled in ascending order. What is done before a failure stays.
CliResult enroll_cloud_projects(store::Store& store, const std::vector<std::string>& projects) {
  std::set<rules::ProjectName> wanted;
  for (const auto& name : projects) {
    auto canonical = rules::ProjectName::normalize(name);
    if (!canonical.empty()) wanted.insert(std::move(canonical));
  }
  auto enrolled = lift(sync::enrolled_projects(store));
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  for (const auto& stored : *enrolled) {
    // An enrolled row is read back as written; its canonical form is what a removal looks up.
    const auto name = rules::ProjectName::normalize(stored);
    if (wanted.contains(name)) continue;
    if (auto removed = lift(sync::unenroll_project(store, name)); !removed)
      return std::unexpected(std::move(removed.error()));
  }
  for (const auto& name : wanted) {
    if (auto added = lift(sync::enroll_project(store, name)); !added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

// The address is refused here as sync would refuse it, in sync's own words (plain http to a host
// that is not the loopback, a user name or password, a query): a configuration that is written
// and reported is one sync can start from. An empty address clears the server.
CliResult check_server_address(std::string_view server) {
  const std::string_view text = util::trim(server);
  if (text.empty()) return {};
  auto checked = cloud::validate_cloud_server_url(text, "");
  if (!checked) return std::unexpected(CliError(checked.error().message()));
  return {};
}

// Every name given must have a canonical form: a blank one would be dropped and, alone, take every
// enrolled project out of replication.
CliResult check_project_names(const std::vector<std::string>& projects) {
  for (const auto& name : projects)
    if (rules::ProjectName::normalize(name).empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
  return {};
}

CliResult config_set(const Cli& cli, const fs::path& path, const CloudConfigSet& command) {
  if (command.server)
    if (auto checked = check_server_address(*command.server); !checked) return checked;
  if (auto checked = check_project_names(command.project); !checked) return checked;
  bool server_from_env = false;
  auto config = load_for_writing(path, &server_from_env);
  if (!config) return std::unexpected(std::move(config.error()));
  // An address the environment puts into the file is one this command writes, and is refused as
  // one given with --server would be.
  if (!command.server && server_from_env)
    if (auto checked = check_server_address(config->server); !checked) return checked;
  if (command.server) config->server = std::string(util::trim(*command.server));
  if (command.token) config->token = std::string(util::trim(*command.token));
  if (!command.project.empty()) {
    config->projects = command.project;
    if (auto enrolled = enroll_configured_projects(cli, config->projects); !enrolled) return enrolled;
  }
  if (command.poll_interval) config->poll_interval_seconds = *command.poll_interval;
  if (command.enable) config->enabled = true;
  if (command.disable) config->enabled = false;
  if (auto saved = save(path, *config); !saved) return saved;

  auto written = load_effective(path);
  if (!written) return std::unexpected(std::move(written.error()));
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["path"] = platform::path_text(path);
  report["config"] = cloud::cloud_config_summary(*written);
  return print_json_value(report);
}

CliResult config_clear(const fs::path& path) {
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec) return std::unexpected(CliError("remove " + platform::path_text(path), {ec.message()}));
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["path"] = platform::path_text(path);
  report["removed"] = removed;
  return print_json_value(report);
}

CliResult enroll_configured_projects(const Cli& cli, const std::vector<std::string>& projects) {
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  auto store = store::open_store(std::move(*options));
  if (!store)
    return std::unexpected(CliError::from_store(std::move(store.error()))
                               .with_context("open Velto store to enrol the configured projects"));
  return enroll_cloud_projects(*store, projects);
}

}  // namespace

CliResult run_cloud_config(const Cli& cli, const CloudConfigCommand& command) {
  auto data_dir = cli_data_dir(cli);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  const fs::path path = cloud::cloud_config_path(*data_dir);
  if (std::holds_alternative<CloudConfigCommand::Show>(command.command)) return config_show(path);
  if (const auto* set = std::get_if<CloudConfigCommand::Set>(&command.command)) return config_set(cli, path, *set);
  return config_clear(path);
}

CliResult run_cloud_enroll(store::Store& store, const fs::path& cloud_config, const CloudEnroll& command) {
  auto project = resolve_cli_project(command.project);
  if (!project) return std::unexpected(std::move(project.error()));
  // The file is read before the store changes, so a file that cannot be read leaves both alone.
  auto config = load_for_writing(cloud_config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto changed = lift(command.remove ? sync::unenroll_project(store, *project) : sync::enroll_project(store, *project));
  if (!changed) return std::unexpected(std::move(changed.error()));
  auto enrolled = lift(sync::enrolled_projects(store));
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  config->projects = *enrolled;
  if (auto saved = save(cloud_config, *config); !saved) return saved;
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["project"] = project->str();
  report["enrolled"] = !command.remove;
  report["changed"] = *changed;
  report["projects"] = *enrolled;
  return print_json_value(report);
}

}  // namespace velto::cli

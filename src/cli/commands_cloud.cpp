// The cloud commands that work on local state: cloud.json (config show, set, clear) and which
// projects take part in sync (enroll). The token is never printed: every report carries the
// configuration's summary, which says only whether one is set.

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/bootstrap.hpp"
#include "cli/run.hpp"
#include "cloud/config.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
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
// VELTO_CLOUD_SERVER. The token is never taken from the environment here, so a secret kept in
// a variable does not end up in a file.
std::expected<cloud::ClientConfig, CliError> load_for_writing(const fs::path& path) {
  auto config = cloud::read_cloud_config_file(path);
  if (!config) return std::unexpected(config_error(std::move(config.error())));
  if (util::is_blank(config->server)) {
    auto server = platform::non_empty_env("VELTO_CLOUD_SERVER");
    if (server && util::is_valid_utf8(*server)) config->server = std::move(*server);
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

CliResult config_set(const Cli& cli, const fs::path& path, const CloudConfigSet& command) {
  auto config = load_for_writing(path);
  if (!config) return std::unexpected(std::move(config.error()));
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

// Waits for the store's enrolment; the dispatcher stops --project before it gets here.
CliResult enroll_configured_projects(const Cli&, const std::vector<std::string>&) { std::abort(); }

}  // namespace

CliResult run_cloud_config(const Cli& cli, const CloudConfigCommand& command) {
  auto data_dir = cli_data_dir(cli);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  const fs::path path = cloud::cloud_config_path(*data_dir);
  if (std::holds_alternative<CloudConfigCommand::Show>(command.command)) return config_show(path);
  if (const auto* set = std::get_if<CloudConfigCommand::Set>(&command.command)) return config_set(cli, path, *set);
  return config_clear(path);
}

CliResult run_cloud_enroll(store::Store&, const fs::path&, const CloudEnroll&) { std::abort(); }

}  // namespace velto::cli

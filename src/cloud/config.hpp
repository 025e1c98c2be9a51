#pragma once
// cloud.json: where and how this machine replicates its memories. The file holds the sync
// token, so it is owner-only and the token never appears in a message or a summary.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::cloud {

inline constexpr std::string_view kCloudConfigFileName = "cloud.json";
inline constexpr std::uint64_t kDefaultPollIntervalSeconds = 30;

// Fields in file order. Deliberately has no text form: printing it would print the token.
struct ClientConfig {
  std::string server;
  std::string token;
  std::vector<std::string> projects;
  std::optional<std::uint64_t> poll_interval_seconds;
  bool enabled = false;
};

// A failed load or save: the outer message names the file ("read {path}", "parse {path}",
// "write {path}", "serialize cloud config"); the cause is the system's or the reader's text.
struct CloudConfigError {
  std::string message;
  std::string cause;
};

// data_dir/cloud.json
std::filesystem::path cloud_config_path(const std::filesystem::path& data_dir);

// Reads the record from JSON text: an object (or an array by position) with the five keys;
// unknown keys skipped, a repeated key refused. The error ends with its line and column.
// String values from the file are never quoted back in an error, so a token cannot leak
// through one.
std::expected<ClientConfig, std::string> deserialize_client_config(std::string_view text);

// Whether `text` reads as a cloud.json velto wrote: a JSON object of the record's keys alone, which
// reads as the record. Uninstall removes only such a file.
bool reads_as_cloud_config(std::string_view text);

// The file's record as written: a missing file is the default record. Neither the
// environment nor normalisation is applied, so a writer can save it back without turning
// an environment secret into a file secret.
std::expected<ClientConfig, CloudConfigError> read_cloud_config_file(const std::filesystem::path& path);

// The one load sequence every reader of the configuration follows: read, parse,
// environment overrides, normalisation.
std::expected<ClientConfig, CloudConfigError> load_cloud_config(const std::filesystem::path& path);

// Fills a blank server from VELTO_CLOUD_SERVER and a blank token from VELTO_CLOUD_TOKEN,
// each only when the variable holds valid UTF-8.
void apply_cloud_env_overrides(ClientConfig& config);

// Trims server and token; canonical project names, blanks dropped, sorted, no repeats.
void normalize_cloud_config(ClientConfig& config);

// The first thing that keeps this record from syncing, or nothing.
std::optional<std::string> cloud_config_problem(const ClientConfig& config);

// The configured interval when set and not 0, else 30.
std::uint64_t effective_poll_interval(const ClientConfig& config);

// Enabled, with a server, a token and at least one project.
bool cloud_config_runnable(const ClientConfig& config);

// The server address with any user name and password in it replaced by "***".
std::string redact_server_address(std::string_view server);

// {server, token_configured, projects, poll_interval_seconds, enabled, runnable}. The token
// is never part of it, and credentials inside the server address are masked.
nlohmann::ordered_json cloud_config_summary(const ClientConfig& config);

// The file text: the five keys in order, two-space indentation, one trailing newline.
std::expected<std::string, CloudConfigError> serialize_client_config(const ClientConfig& config);

// Replaces the file whole, owner-only (0600); a data directory it has to create is 0700.
std::expected<void, CloudConfigError> save_cloud_config(const std::filesystem::path& path, const ClientConfig& config);

}  // namespace velto::cloud

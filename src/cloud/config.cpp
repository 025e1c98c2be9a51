/*
 * Turns the cloud settings file into a ClientConfig and back, and answers questions about the
 * result. Loading goes from checked file bytes through the JSON reader to a raw record;
 * environment values then fill the blanks, and normalising trims the text and sorts the projects.
 * The runnable checks and the summary test fields with empty(), so they expect a record that has
 * already been normalised. Code that edits and saves should start from the raw read, because a
 * loaded record may hold a token taken from the environment. No state is kept between calls.
 */
#include "cloud/config.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/place.hpp"
#include "platform/small_file.hpp"
#include "rules/normalize.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::cloud {
namespace fs = std::filesystem;

namespace {

constexpr const char* kServerEnv = "VELTO_CLOUD_SERVER";
constexpr const char* kTokenEnv = "VELTO_CLOUD_TOKEN";

std::string shown_path(const fs::path& path) { return platform::path_text(path); }

// The reader quotes a wrongly typed string back ("invalid type: string \"…\", expected …").
// In this file that string may be the token, so only its kind is kept.
std::string without_quoted_strings(std::string_view reason) {
  // The opening quote is part of the match, so the scan below starts inside the value. For
  // example, invalid type: string "abc", expected u64 becomes invalid type: a string, expected
  // u64.
  constexpr std::string_view kQuoted = "string \"";
  std::string out;
  std::size_t at = 0;
  while (at < reason.size()) {
    const std::size_t found = reason.find(kQuoted, at);
    if (found == std::string_view::npos) break;
    out.append(reason.substr(at, found - at));
    out += "a string";
    // A backslash skips the byte after it, so an escaped quote does not end the value early and
    // leave its tail in the message. That step can run past the end of the text, which is why the
    // position is clamped afterwards.
    std::size_t i = found + kQuoted.size();
    while (i < reason.size() && reason[i] != '"') i += reason[i] == '\\' ? 2 : 1;
    i = std::min(i + 1, reason.size());
    if (reason.substr(i).starts_with("...")) i += 3;
    at = i;
  }
  // Keeps what follows the last quoted value, or the whole reason when nothing was quoted.
  out.append(reason.substr(std::min(at, reason.size())));
  return out;
}

// The returned reader holds a reference to target, so target must outlive it. An explicit null
// clears the value; a wrongly typed one returns the error and leaves target as it was.
util::JsonFieldReader optional_interval_reader(std::optional<std::uint64_t>& target) {
  return [&target](util::JsonCursor& in, std::string_view field) -> std::expected<void, util::JsonError> {
    if (in.peek() == util::JsonKind::Null) {
      in.skip();
      target.reset();
      return {};
    }
    auto value = in.read_uint64(field);
    if (!value) return std::unexpected(value.error());
    target = *value;
    return {};
  };
}

// An empty variable would leave the field blank anyway, so only a non-empty one matters.
std::optional<std::string> env_text(const char* name) {
  auto value = platform::non_empty_env(name);
  // Bytes that are not UTF-8 count as unset; the strict JSON writer below would refuse them as
  // well.
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string trimmed(std::string_view text) { return std::string(util::trim(text)); }

// The token goes only into a directory that is this user's alone.
std::expected<void, platform::FileError> ensure_private_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no directory part, so there is nothing to check or create.
  if (parent.empty()) return {};
  // The ownership check comes first, and its failure ends the call before any directory is
  // created.
  if (auto own = platform::require_own_directory(parent); !own) return own;
  return platform::create_private_directory(parent);
}

}  // namespace

fs::path cloud_config_path(const fs::path& data_dir) { return data_dir / kCloudConfigFileName; }

std::expected<ClientConfig, std::string> deserialize_client_config(std::string_view text) {
  ClientConfig config;
  bool interval_given = false;
  auto interval = optional_interval_reader(config.poll_interval_seconds);
  // Records that the key was present, which the value cannot show: an explicit null leaves the
  // same empty optional as an absent key. With null under poll_interval_seconds and 60 under
  // interval_seconds, the interval therefore stays unset.
  const util::JsonFieldReader noted_interval = [&](util::JsonCursor& in, std::string_view field) {
    interval_given = true;
    return interval(in, field);
  };
  auto read = util::read_record(text, {"struct ClientConfig", util::JsonArrayForm::UpToAll},
                                {
                                    util::field("server", config.server),
                                    util::field("token", config.token),
                                    util::field("projects", config.projects),
                                    util::field("poll_interval_seconds", noted_interval),
                                    util::field("enabled", config.enabled),
                                });
  // Some files give the interval as "interval_seconds"; it counts only where the usual key is
  // absent, so the next write keeps the user's setting under the usual key.
  if (read && !interval_given && util::trim(text).starts_with('{'))
    read = util::read_record(text, {"struct ClientConfig", util::JsonArrayForm::Refused},
                             {util::field("interval_seconds", optional_interval_reader(config.poll_interval_seconds))});
  // Covers both passes, since the second one overwrites the result of the first. The reason is
  // masked before message() builds the text that leaves this function.
  if (!read) {
    util::JsonError error = read.error();
    error.reason = without_quoted_strings(error.reason);
    return std::unexpected(error.message());
  }
  return config;
}

bool reads_as_cloud_config(std::string_view text) {
  static constexpr std::string_view kKeys[] = {
      "server", "token", "projects", "enabled", "interval_seconds", "poll_interval_seconds"};
  auto cursor = util::JsonCursor::parse(text);
  if (!cursor || cursor->peek() != util::JsonKind::Object) return false;
  if (!cursor->enter_object("a cloud configuration")) return false;
  // The record reader skips unknown keys, so this walk is what turns away a file with a single
  // foreign key. Values are passed over here; the full read at the end checks their types.
  while (const auto key = cursor->next_key()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), *key) == std::end(kKeys)) return false;
    cursor->skip();
  }
  return deserialize_client_config(text).has_value();
}

std::expected<ClientConfig, CloudConfigError> read_cloud_config_file(const fs::path& path) {
  // It names the server that is sent the token and the memories: one another user could have
  // written is not read at all, and what is read is the file that was checked. Bounded and
  // regular files only: a FIFO or device put in its place cannot hang a command.
  auto bytes = platform::read_config_file(path, platform::ConfigOwner::ThisUser);
  if (!bytes) {
    const platform::ConfigReadError& error = bytes.error();
    // Tested before not_found, so a refused file is reported as such and is not taken for a
    // missing one with default settings.
    if (error.untrusted)
      return std::unexpected(CloudConfigError{"read " + shown_path(path), error.untrusted->message()});
    if (error.failure.not_found) return ClientConfig{};
    return std::unexpected(CloudConfigError{"read " + shown_path(path), error.failure.reason});
  }
  auto config = deserialize_client_config(*bytes);
  if (!config) return std::unexpected(CloudConfigError{"parse " + shown_path(path), config.error()});
  return std::move(*config);
}

std::expected<ClientConfig, CloudConfigError> load_cloud_config(const fs::path& path) {
  auto config = read_cloud_config_file(path);
  if (!config) return config;
  // Overrides run before normalising so that environment values are trimmed too. A variable
  // holding only spaces ends up as an empty field.
  apply_cloud_env_overrides(*config);
  normalize_cloud_config(*config);
  return config;
}

void apply_cloud_env_overrides(ClientConfig& config) {
  // Blankness is judged on trimmed text because this runs before normalising: a server of two
  // spaces still gives way to the variable, while any other text in the file wins over it.
  if (util::trim(config.server).empty()) {
    if (auto value = env_text(kServerEnv)) config.server = std::move(*value);
  }
  if (util::trim(config.token).empty()) {
    if (auto value = env_text(kTokenEnv)) config.token = std::move(*value);
  }
}

void normalize_cloud_config(ClientConfig& config) {
  config.server = trimmed(config.server);
  config.token = trimmed(config.token);
  std::vector<std::string> projects;
  projects.reserve(config.projects.size());
  for (const std::string& name : config.projects) {
    // Names are compared in canonical form, since two spellings may become equal, or one may
    // become blank, only after this step.
    std::string canonical = rules::normalize_project_name(name);
    if (!canonical.empty()) projects.push_back(std::move(canonical));
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(projects.begin(), projects.end());
  projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
  config.projects = std::move(projects);
}

// Returns nothing in exactly the cases where cloud_config_runnable is true, so a new condition
// belongs in both. Missing values are reported ahead of the disabled switch; a default record is
// asked for its server first.
std::optional<std::string> cloud_config_problem(const ClientConfig& config) {
  if (config.server.empty()) return "no cloud server configured; run: velto cloud config set --server URL";
  if (config.token.empty()) return "no cloud token configured; run: velto cloud config set --token TOKEN";
  if (config.projects.empty()) return "no cloud projects configured; run: velto cloud enroll --project NAME";
  if (!config.enabled) return "cloud sync is disabled; run: velto cloud config set --enable";
  return std::nullopt;
}

std::uint64_t effective_poll_interval(const ClientConfig& config) {
  // A stored 0 counts as unset and gives 30, while a stored 5 gives 5.
  if (config.poll_interval_seconds && *config.poll_interval_seconds != 0) return *config.poll_interval_seconds;
  return kDefaultPollIntervalSeconds;
}

bool cloud_config_runnable(const ClientConfig& config) {
  return config.enabled && !config.server.empty() && !config.token.empty() && !config.projects.empty();
}

std::string redact_server_address(std::string_view server) {
  const std::size_t scheme_end = server.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(server.find_first_of("/?#", authority_start), server.size());
  const std::string_view authority = server.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(server);
  std::string out(server.substr(0, authority_start));
  out += "***";
  out.append(server.substr(authority_start + at));
  return out;
}

nlohmann::ordered_json cloud_config_summary(const ClientConfig& config) {
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  summary["server"] = redact_server_address(config.server);
  summary["token_configured"] = !config.token.empty();
  summary["projects"] = config.projects;
  // Shows the interval in effect, so an unset one appears as 30 and not as null.
  summary["poll_interval_seconds"] = effective_poll_interval(config);
  summary["enabled"] = config.enabled;
  summary["runnable"] = cloud_config_runnable(config);
  return summary;
}

std::expected<std::string, CloudConfigError> serialize_client_config(const ClientConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["server"] = config.server;
  doc["token"] = config.token;
  doc["projects"] = config.projects;
  // An unset interval is written as null, not as the default, so reading the file back gives an
  // unset interval again.
  doc["poll_interval_seconds"] =
      config.poll_interval_seconds ? nlohmann::ordered_json(*config.poll_interval_seconds) : nullptr;
  doc["enabled"] = config.enabled;
  // Strict writing: a token with invalid bytes is refused rather than silently altered.
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    // A fixed text stands in for the exception's own wording, which can include a byte of the
    // value.
    return std::unexpected(CloudConfigError{"serialize cloud config", "a value is not valid UTF-8"});
  }
}

std::expected<void, CloudConfigError> save_cloud_config(const fs::path& path, const ClientConfig& config) {
  // The text is built before the disk is touched, so a refused value leaves the directory and the
  // existing file as they were.
  auto text = serialize_client_config(config);
  if (!text) return std::unexpected(text.error());
  auto written = ensure_private_parent(path);
  if (written) written = platform::write_file_atomically(path, *text, platform::FilePermissions::OwnerOnly);
  if (!written) return std::unexpected(CloudConfigError{"write " + shown_path(path), written.error().message});
  return {};
}

}  // namespace velto::cloud

/*
 * Turns the parsed options and the environment into the database path and the settings a store is
 * opened with. named_store picks at most one explicit location, resolve_bootstrap_paths turns it
 * or the home default into a file path, and cli_data_dir goes back from that file to its
 * directory. Failures travel up as CliError values, and nothing is cached, so each call reads the
 * environment again.
 */
#include "cli/bootstrap.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "search/stemming.hpp"

namespace velto::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataDirName = ".velto";
constexpr std::string_view kDatabaseFileName = "velto.db";
constexpr std::string_view kCannotMakeDataDir =
    "cannot create {0}: {1} (you cannot write in {2}); keep the store where you can write, with `--data-dir DIR` or "
    "`VELTO_DATA_DIR=DIR`";

}  // namespace

std::expected<fs::path, CliError> absolute_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  // The error_code overload hands back a failed lookup, such as a deleted working directory, as a
  // value instead of throwing. Absolute paths never get this far.
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(CliError(ec.message()));
  return cwd / path;
}

std::expected<std::optional<NamedStore>, CliError> named_store(const Cli& cli) {
  // Both are read every time, even when an option wins.
  const auto env_database = platform::non_empty_env("VELTO_DATABASE");
  const auto env_data_dir = platform::non_empty_env("VELTO_DATA_DIR");
  const auto named = [](std::string_view option,
                        const fs::path& path) -> std::expected<std::optional<NamedStore>, CliError> {
    auto absolute = absolute_path(path);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    return NamedStore{option, std::move(*absolute)};
  };
  if (cli.database) return named(kDatabaseOption, *cli.database);
  if (cli.data_dir) return named(kDataDirOption, *cli.data_dir);
  if (env_database) return named(kDatabaseOption, *env_database);
  if (env_data_dir) return named(kDataDirOption, *env_data_dir);
  // An empty optional is a success: nothing was named, which callers must keep apart from a path
  // that failed to resolve.
  return std::optional<NamedStore>();
}

std::expected<store::StoreOptions, CliError> resolve_bootstrap_paths(const Cli& cli) {
  auto database = [&]() -> std::expected<fs::path, CliError> {
    auto named = named_store(cli);
    if (!named) return std::unexpected(std::move(named.error()));
    // `--database /a/x.db` gives /a/x.db as it stands, while `--data-dir /a` gives /a/velto.db.
    if (*named) return (*named)->option == kDatabaseOption ? (*named)->path : (*named)->path / kDatabaseFileName;
    // The home is looked up only when no store was named, so a run with a named one works without
    // a home directory.
    auto home = platform::home_dir();
    if (!home) return std::unexpected(CliError(std::string(kResolveHomeContext), {home.error().message}));
    return *home / kDataDirName / kDatabaseFileName;
  }();
  if (!database) return std::unexpected(std::move(database.error()));

  store::StoreOptions options;
  options.database_path = std::move(*database);
  options.model_dir = store::model_dir_from_env();
  options.busy_timeout = std::chrono::seconds(5);
  options.duplicate_window = std::chrono::seconds(900);
  options.max_text_bytes = 50000;
  options.review_page_size = 20;
  options.max_search_results = 20;
  options.fixed_deadline = false;
  options.language.reset();
  options.sql_functions = search::register_sql_functions;
  return options;
}

bool store_named_as_file(const Cli& cli) {
  // In the order resolve_bootstrap_paths takes them.
  if (cli.database) return true;
  if (cli.data_dir) return false;
  // VELTO_DATA_DIR needs no check, since it and the home default both mean false.
  return platform::non_empty_env("VELTO_DATABASE").has_value();
}

std::expected<fs::path, CliError> database_data_dir(const fs::path& database_path) {
  fs::path dir = platform::parent_dir(database_path);
  if (dir.empty()) return std::unexpected(CliError(std::string(kNoParentDirectory)));
  return dir;
}

std::expected<fs::path, CliError> cli_data_dir(const Cli& cli) {
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  // With `--database /srv/x.db` this gives /srv, not the default directory under the home.
  return database_data_dir(options->database_path);
}

std::optional<std::string> unmakeable_data_dir(const fs::path& data_dir) {
  const auto blocked = platform::unmakeable_directory(data_dir);
  if (!blocked) return std::nullopt;
  // fmt::runtime puts off the format check until the call, so the arguments must be kept matching
  // {0}, {1} and {2} by hand.
  return fmt::format(fmt::runtime(kCannotMakeDataDir), platform::path_text(data_dir), blocked->reason.message(),
                     platform::path_text(blocked->above));
}

}  // namespace velto::cli

#pragma once
// Where the database lives for a run, and the store options the command line opens it with.
// Resolution touches no file and creates no directory: opening the store does that.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "store/store.hpp"

namespace velto::cli {

inline constexpr std::string_view kNoParentDirectory = "the Velto database path has no parent directory";
inline constexpr std::string_view kResolveHomeContext = "resolve home directory";
inline constexpr std::string_view kOpenStoreContext = "open Velto store";

// The path itself when absolute, else the working directory joined with it; "." and ".." stay.
std::expected<std::filesystem::path, CliError> absolute_path(const std::filesystem::path& path);

inline constexpr std::string_view kDatabaseOption = "--database";
inline constexpr std::string_view kDataDirOption = "--data-dir";

// The store a run was pointed at, as the option that names it (kDatabaseOption or kDataDirOption)
// and its path made absolute: the first that applies of --database, --data-dir, VELTO_DATABASE and
// VELTO_DATA_DIR, an empty variable counting as unset. None: the default store under the home.
struct NamedStore {
  std::string_view option;
  std::filesystem::path path;
};
std::expected<std::optional<NamedStore>, CliError> named_store(const Cli& cli);

// The database path is the named store's (the file itself, or velto.db in the directory), else
// ~/.velto/velto.db. The other options take the command line's fixed values.
std::expected<store::StoreOptions, CliError> resolve_bootstrap_paths(const Cli& cli);

// Whether the store was named as a file (--database, VELTO_DATABASE) rather than by its data
// directory: its directory is then the user's, not one velto was given for itself.
bool store_named_as_file(const Cli& cli);

// The directory holding the database file, or kNoParentDirectory for a root path.
std::expected<std::filesystem::path, CliError> database_data_dir(const std::filesystem::path& database_path);

// resolve_bootstrap_paths, then the database's directory.
std::expected<std::filesystem::path, CliError> cli_data_dir(const Cli& cli);

// Why the missing data directory `data_dir` cannot be made by this user, in one sentence that
// names the ways to keep the store elsewhere; none when it is there or can be made. Said in place
// of the open's own error, which gives the system's words twice, as error and as cause.
std::optional<std::string> unmakeable_data_dir(const std::filesystem::path& data_dir);

}  // namespace velto::cli

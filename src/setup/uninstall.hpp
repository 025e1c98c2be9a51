#pragma once
// Taking velto off the machine: out of every agent, the model files it installed, and the data
// directory with the store, reported in one record with a sentence for each thing left behind.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/plan.hpp"

namespace velto::setup {

inline constexpr std::string_view kNotRemovedCompletely = "Velto was not removed completely; see the report above";

struct AgentRemoval {
  std::string agent;
  bool was_configured = false;
  std::int64_t files_changed = 0;
  std::optional<std::string> error;
};

struct UninstallReport {
  bool dry_run = false;
  std::vector<AgentRemoval> agents;
  std::filesystem::path data_dir;
  bool data_dir_removed = false;
  bool data_removed = false;
  bool data_kept = false;
  // The files of the data directory removed (or, under dry_run, that would be), in the order met.
  std::vector<std::filesystem::path> data_files;
  std::optional<std::int64_t> memories;
  std::optional<std::filesystem::path> binary;
  bool binary_removed = false;
  // The model files removed (or, under dry_run, that would be).
  std::vector<std::filesystem::path> model_files;
  // A model file was removed, and none that is velto's failed to be read or removed.
  bool model_removed = false;
  // A model file that is velto's could not be read or removed; not part of the JSON report.
  bool model_failed = false;
  std::vector<std::string> remaining;
};

// Where the store's directory came from: the data directory velto was given or defaults to, or
// only the directory a --database path put the store in, which is the user's and is not removed.
enum class StoreDirectory : std::uint8_t { DataDirectory, OfNamedFile };

// The whole removal (or, under dry_run, what it would remove) for the store at `database`, whose
// directory is the data directory. Never fails: every failure is a field or a sentence. Only what
// velto wrote goes, each file told by its name and its content; everything else stays and is named.
UninstallReport uninstall_inventory(const SetupOptions& options, const std::filesystem::path& database,
                                    const std::optional<std::filesystem::path>& executable,
                                    StoreDirectory origin = StoreDirectory::DataDirectory);
// The same with the running executable.
UninstallReport uninstall_command(const SetupOptions& options, const std::filesystem::path& database,
                                  StoreDirectory origin = StoreDirectory::DataDirectory);

nlohmann::ordered_json uninstall_report_json(const UninstallReport& report);

// A real run that left an agent, the data or a model file of velto's behind.
bool uninstall_incomplete(const UninstallReport& report);

}  // namespace velto::setup

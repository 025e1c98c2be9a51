// export, import (of a file, or the adoption of an Ulvrax database) and obsidian-export.

#include "cli/commands_transfer.hpp"

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "cli/bootstrap.hpp"
#include "cli/resolve.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/small_file.hpp"
#include "rules/project_name.hpp"
#include "semantic/status.hpp"
#include "store/store.hpp"
#include "transfer/export_file.hpp"
#include "transfer/import.hpp"
#include "transfer/ulvrax.hpp"
#include "transfer/vault.hpp"

namespace velto::cli {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Writing an export over the live database, or one of its companion files, would destroy the
// store under its own open connection.
bool names_the_store(const fs::path& output, const fs::path& database) {
  const fs::path out = resolved(output);
  const fs::path db = resolved(database);
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path companion = db;
    companion += std::string(suffix);
    if (out == companion) return true;
  }
  return false;
}

nlohmann::ordered_json vectors_json(const semantic::VectorBackfillReport& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["embedded"] = r.embedded;
  if (r.without_vector) out["without_vector"] = *r.without_vector;
  if (r.reason) out["reason"] = *r.reason;
  return out;
}

}  // namespace

CliResult run_export(store::Store& store, const Export& command) {
  auto data = lift(transfer::export_all_data(
      store, command.project ? std::optional<std::string_view>(*command.project) : std::nullopt));
  if (!data) return std::unexpected(std::move(data.error()));
  const std::string document = transfer::write_export_data(*data);
  if (!command.output) {
    platform::write_all(STDOUT_FILENO, document + "\n");
    return {};
  }
  auto path = absolute_path(*command.output);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string context = "write export to " + platform::path_text(*path);
  if (names_the_store(*path, store.options().database_path))
    return std::unexpected(
        CliError(context, {platform::path_text(*path) + " is the store's own database file; writing the export there "
                                                        "would destroy the store, so nothing was written"}));
  // The atomic writer would create missing parents; an export goes only where a directory is.
  std::error_code ec;
  const fs::path parent = path->parent_path();
  if (!fs::is_directory(parent, ec))
    return std::unexpected(CliError(context, {std::make_error_code(std::errc::no_such_file_or_directory).message()}));
  // An export killed before its rename left its temporary copy beside the file; that run is gone.
  platform::remove_abandoned_temporaries_of(*path);
  // A reader sees the previous export or the new one whole, never a half-written file.
  if (auto w = platform::write_file_atomically(*path, document, platform::FilePermissions::OwnerOnly); !w)
    return std::unexpected(CliError(context, {w.error().message}));
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  summary["output"] = platform::path_text(*path);
  summary["sessions"] = data->sessions.size();
  summary["observations"] = data->observations.size();
  summary["prompts"] = data->prompts.size();
  summary["relations"] = data->relations.size();
  return print_json_value(summary);
}

CliResult run_import(store::Store& store, const Import& command) {
  const auto& file = command.input ? command.input : command.file;
  if (!file) return std::unexpected(CliError("import needs a file, or --from-ulvrax"));
  auto path = absolute_path(*file);
  if (!path) return std::unexpected(std::move(path.error()));
  auto content = platform::read_small_file(*path, transfer::kImportMaxFileBytes);
  if (!content)
    return std::unexpected(CliError("read import file " + platform::path_text(*path), {content.error().reason}));
  auto report = lift(transfer::import_export_file(store, *content));
  if (!report) return std::unexpected(std::move(report.error()));
  if (report->relations_unknown_vocabulary > 0)
    notice("import", std::to_string(report->relations_unknown_vocabulary) +
                         " relations were skipped because their relation word or judgment status is not one this "
                         "store knows");
  if (report->titles_cut > 0)
    notice("import", std::to_string(report->titles_cut) + " memory titles were longer than " +
                         std::to_string(store.options().max_text_bytes) +
                         " bytes and were cut to that, as a save cuts them");
  if (report->supersedes_left_pending > 0)
    notice("import", std::to_string(report->supersedes_left_pending) +
                         " supersedes verdicts were stored as pending relations, unjudged, because the memory each "
                         "one would hide is not among the memories this file carries; judge them with mem_judge or "
                         "velto conflicts");
  nlohmann::ordered_json out = transfer::import_report_json(*report);
  out["vectors"] = vectors_json(semantic::vector_backfill_command(store));
  return print_json_value(out);
}

CliResult run_adoption(const Cli& cli, const Import& command) {
  std::filesystem::path source;
  if (command.source) {
    auto absolute = absolute_path(*command.source);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    source = std::move(*absolute);
  } else if (auto found = transfer::find_ulvrax_database()) {
    source = std::move(*found);
  } else {
    return std::unexpected(CliError("no Ulvrax database found at ~/.ulvrax/ulvrax.db; pass --source to name one"));
  }
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  auto report = transfer::adopt_ulvrax_store(source, options->database_path, command.dry_run);
  if (!report) return std::unexpected(CliError(std::move(report.error().message), std::move(report.error().causes)));
  auto out = transfer::serialize_adoption_report(*report);
  if (!out) return std::unexpected(CliError(std::move(out.error().message), std::move(out.error().causes)));
  if (!command.dry_run) {
    auto reopened = resolve_bootstrap_paths(cli);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    auto store = store::open_store(*reopened);
    if (!store)
      return std::unexpected(CliError::from_store(std::move(store.error()))
                                 .with_context("open the adopted store to give its memories their vectors"));
    (*out)["vectors"] = vectors_json(semantic::vector_backfill_command(*store));
  }
  return print_json_value(*out);
}

CliResult run_obsidian_export(store::Store& store, const ObsidianExport& command) {
  // A blank project would write a vault of nothing that looks like a finished export.
  if (command.project && rules::ProjectName::normalize(*command.project).empty())
    return std::unexpected(CliError(std::string(kEmptyProjectName)));
  auto vault = absolute_path(command.vault);
  if (!vault) return std::unexpected(std::move(vault.error()));
  transfer::VaultOptions options;
  options.vault = std::move(*vault);
  options.project = command.project;
  if (command.limit) options.limit = *command.limit;
  options.graph = command.graph_config == GraphConfigMode::Force  ? transfer::GraphConfig::Force
                  : command.graph_config == GraphConfigMode::Skip ? transfer::GraphConfig::Skip
                                                                  : transfer::GraphConfig::Preserve;
  auto report = transfer::export_obsidian_vault(store, options);
  if (!report) return std::unexpected(CliError(std::move(report.error().context), {std::move(report.error().cause)}));
  return print_json_value(transfer::vault_report_json(*report));
}

}  // namespace velto::cli

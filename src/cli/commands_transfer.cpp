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
#include "store/file_names.hpp"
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
  if (out == db) return true;
  for (std::string_view side : store::kSideFileSuffixes)
    if (out == store::companion_path(db, side)) return true;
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
  const auto project = command.project ? std::optional<std::string_view>(*command.project) : std::nullopt;
  // The selection is checked before anything is written anywhere.
  if (auto selection = lift(transfer::export_selection(project)); !selection)
    return std::unexpected(std::move(selection.error()));
  if (!command.output) {
    // Written as it is read. A reader that went away ends the export quietly, as it always has.
    bool gone = false;
    const transfer::ExportSink to_stdout = [&](std::string_view bytes) -> std::expected<void, store::StoreError> {
      if (platform::write_all(STDOUT_FILENO, bytes)) return {};
      gone = true;
      return std::unexpected(store::StoreError::io("standard output is closed"));
    };
    auto counts = lift(transfer::stream_export(store, project, to_stdout));
    if (!counts && !gone) return std::unexpected(std::move(counts.error()));
    if (counts) platform::write_all(STDOUT_FILENO, "\n");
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
  // A reader sees the previous export or the new one whole, never a half-written file; the new
  // one is written as the store is read, so no more than a record of it is held.
  auto file = platform::ReplacementFile::create(*path, platform::FilePermissions::OwnerOnly);
  if (!file) return std::unexpected(CliError(context, {file.error().message}));
  std::optional<platform::FileError> write_failed;
  const transfer::ExportSink to_file = [&](std::string_view bytes) -> std::expected<void, store::StoreError> {
    if (auto w = file->write(bytes); !w) {
      write_failed = std::move(w.error());
      return std::unexpected(store::StoreError::io(write_failed->message));
    }
    return {};
  };
  auto counts = lift(transfer::stream_export(store, project, to_file));
  if (write_failed) return std::unexpected(CliError(context, {write_failed->message}));
  if (!counts) return std::unexpected(std::move(counts.error()));
  if (auto committed = file->commit(); !committed)
    return std::unexpected(CliError(context, {committed.error().message}));
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  summary["output"] = platform::path_text(*path);
  summary["sessions"] = counts->sessions;
  summary["observations"] = counts->observations;
  summary["prompts"] = counts->prompts;
  summary["relations"] = counts->relations;
  return print_json_value(summary);
}

CliResult run_import(store::Store& store, const Import& command) {
  const auto& file = command.input ? command.input : command.file;
  if (!file) return std::unexpected(CliError("import needs a file, or --from-ulvrax"));
  auto path = absolute_path(*file);
  if (!path) return std::unexpected(std::move(path.error()));
  // The file is read three times (checked whole, then each list as it is stored), from a copy of
  // its own that nothing changes meanwhile, mapped and given back page by page behind the reading.
  auto content = platform::FileSnapshot::take(*path, transfer::kImportMaxFileBytes,
                                              platform::parent_dir(store.options().database_path));
  if (!content)
    return std::unexpected(CliError("read import file " + platform::path_text(*path), {content.error().reason}));
  struct GiveBack final : util::JsonReadProgress {
    explicit GiveBack(platform::FileSnapshot& file) : file(file) {}
    void read_to(std::size_t offset) override { file.release_before(offset); }
    platform::FileSnapshot& file;
  } give_back(*content);
  auto report = lift(transfer::import_export_file(store, content->bytes(), &give_back));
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
